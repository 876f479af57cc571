#include "rpc/grpc_host.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "rpc/codec.h"
#include "support/call_costs.h"
#include "support/files.h"
#include "support/log.h"
#include "support/threads.h"

namespace rpc {

namespace {

namespace log = support::log;
using support::Code;

grpc::Status ToGrpc(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message());
}

// Decodes a received message; one that came in a single slice is parsed where it lies.
Status DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) slices.clear();
  if (slices.size() == 1) {
    return DecodeMessage(std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()),
                         message);
  }
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return DecodeMessage(bytes, message);
}

// Decodes a request as gRPC's own server reports a request it cannot read.
Status DecodeRequest(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  Status decoded = DecodeBuffer(buffer, message);
  if (!decoded.ok()) return Status(Code::kInternal, "grpc: error unmarshalling request: " + decoded.message());
  return Status();
}

// Whether a warning that peers can bring about again and again is due: the first time, then at
// most once a minute.
class WarningPace {
 public:
  bool Due(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ && now - *last_ < kEvery) return false;
    last_ = now;
    return true;
  }

 private:
  static constexpr Clock::duration kEvery = std::chrono::minutes(1);
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
};

// The unary calls whose request has not come yet, oldest first. Such a call holds no thread and no
// task, but gRPC holds its call for it (some 20 KiB) for as long as its client keeps the request
// back. Past the bound a new one ends the oldest: a client that opens them without end holds a
// bounded amount, and cannot keep the next caller out. A client sends a unary call's request right
// behind its headers, so only a call whose client holds the request back waits long enough to be
// ended.
class WaitingCalls {
 public:
  // One call while it waits.
  class Entry {
   public:
    explicit Entry(grpc::GenericCallbackServerContext* context) : context_(context) {}
    // The call's read has ended (its request came, or the call ended): nothing ends it from here
    // on. Whether it was ended for a newer call.
    bool Done() {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      done_ = true;
      return ended_;
    }

   private:
    friend class WaitingCalls;
    // Cancels the call unless its read has ended already; the read then ends at once. Held, the
    // lock keeps the call, and `context_` with it, from ending meanwhile, as its read must end
    // first; recursive in case gRPC ends that read on this very thread.
    void End() {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      if (done_) return;
      ended_ = true;
      context_->TryCancel();
    }

    std::recursive_mutex mu_;
    grpc::GenericCallbackServerContext* const context_;
    bool done_ = false;
    bool ended_ = false;
    // Where it is listed, while it is; guarded by the WaitingCalls' mutex.
    std::optional<std::list<std::shared_ptr<Entry>>::iterator> where_;
  };

  explicit WaitingCalls(size_t bound) : bound_(bound) {}

  // Lists a call of `method` that waits for its request; past the bound, ends the oldest.
  std::shared_ptr<Entry> Add(grpc::GenericCallbackServerContext* context, const std::string& method) {
    auto entry = std::make_shared<Entry>(context);
    std::shared_ptr<Entry> oldest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      entry->where_ = entries_.insert(entries_.end(), entry);
      if (entries_.size() > bound_) {
        oldest = std::move(entries_.front());
        entries_.pop_front();
        oldest->where_.reset();
      }
    }
    if (oldest == nullptr) return entry;
    if (pace_.Due(Clock::now())) {
      log::Warnf("{}: {} calls wait for their request, the most the server keeps: the oldest is ended",
                 method, bound_);
    }
    oldest->End();
    return entry;
  }

  // The call no longer waits. Whether it was ended for a newer call.
  bool Remove(const std::shared_ptr<Entry>& entry) {
    const bool ended = entry->Done();
    std::lock_guard<std::mutex> lock(mu_);
    if (entry->where_) {
      entries_.erase(*entry->where_);
      entry->where_.reset();
    }
    return ended;
  }

 private:
  const size_t bound_;
  WarningPace pace_;
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> entries_;
};

// One call: the reactor that gRPC drives, and the handler thread that the reactor bridges to.
// The reactor object is deleted by gRPC's OnDone; everything the handler thread touches after
// Finish lives in the shared State.
class HostedCall : public grpc::ServerGenericBidiReactor {
 public:
  HostedCall(grpc::GenericCallbackServerContext* server_context, ServiceTable::Route route,
             const std::shared_ptr<support::Budget>& tasks, const std::shared_ptr<WaitingCalls>& waiting)
      : state_(std::make_shared<State>()) {
    std::shared_ptr<Context> context = Context::Background();
    auto deadline = server_context->deadline();
    if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      auto remaining = deadline - std::chrono::system_clock::now();
      context = Context::WithDeadline(context, Clock::now() + std::chrono::duration_cast<Clock::duration>(remaining));
    } else {
      context = Context::WithCancel(context);
    }
    state_->context = context;
    state_->server_context = server_context;
    std::string method = server_context->method();
    if (method.starts_with('/')) method.erase(0, 1);
    state_->call = std::make_unique<Call>(*this, state_, std::move(method),
                                          FromGrpcMetadata(server_context->client_metadata()),
                                          server_context->peer());
    std::weak_ptr<State> weak = state_;
    state_->wake_on_end = context->AfterDone([weak] {
      if (auto state = weak.lock()) {
        std::lock_guard<std::mutex> lock(state->mu);
        state->changed.notify_all();
      }
    });
    state_->route = std::move(route);
    state_->tasks = tasks;
    if (state_->route.unary != nullptr) {
      // A unary call's request is read here first, as gRPC's own synchronous server does: until it
      // has come the call holds no thread and no task, however long its client keeps it open.
      state_->awaiting_request = true;
      if (waiting != nullptr) {
        state_->waiting_calls = waiting;
        state_->waiting = waiting->Add(server_context, state_->call->context().method());
      }
      StartRead(&state_->read_buffer);
    } else {
      StartHandler();
    }
  }

  void OnReadDone(bool ok) override {
    if (state_->awaiting_request) {
      // The handler has not started, so nothing else touches the call meanwhile.
      state_->awaiting_request = false;
      if (state_->waiting_calls != nullptr && state_->waiting_calls->Remove(state_->waiting)) {
        return EndWithoutHandler(Status(Code::kResourceExhausted,
                                        state_->call->context().method() +
                                            ": ended for a newer call, too many wait for their request"));
      }
      if (ok) {
        state_->request.Swap(&state_->read_buffer);
        StartHandler();
      } else {
        // No request: the call ended (cancelled, past its deadline), or its client half-closed
        // without one, which a handler would have read as the end of the stream.
        EndWithoutHandler(state_->context->Done() ? state_->context->Err() : EndOfStream());
      }
      return;
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->read_pending = false;
    state_->read_ok = ok;
    state_->changed.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->write_pending = false;
    state_->write_ok = ok;
    state_->changed.notify_all();
  }
  void OnSendInitialMetadataDone(bool ok) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->headers_pending = false;
    state_->changed.notify_all();
  }
  void OnCancel() override {
    // A client whose deadline passes resets the stream, and that reset can reach us shortly
    // before our own copy of the deadline (which started when the headers arrived) runs out.
    // A cancellation that close to the deadline is the deadline.
    constexpr auto kDeadlineSkew = std::chrono::milliseconds(250);
    if (state_->server_context->deadline() <= std::chrono::system_clock::now() + kDeadlineSkew) {
      state_->context->Expire();
    } else {
      state_->context->Cancel();
    }
  }
  void OnDone() override { delete this; }

 private:
  struct State;

  // The call as handlers see it: context, stream and response metadata.
  class Call : public ServerStream, public ResponseMetadata {
   public:
    Call(HostedCall& reactor, const std::shared_ptr<State>& state, std::string method,
         Metadata incoming, std::string peer)
        : reactor_(reactor),
          state_(*state),
          call_(state->context, std::move(method), std::move(incoming), std::move(peer), *this) {}

    CallContext& context() override { return call_; }

    Status SendMsg(const google::protobuf::Message& message) override {
      support::Result<std::string> bytes = EncodeMessage(message);
      if (!bytes.ok()) return bytes.status();
      std::unique_lock<std::mutex> starting(state_.start_mu);
      std::unique_lock<std::mutex> lock(state_.mu);
      if (state_.finished) return Status::Error("already finished");
      AddGatheredHeaders();
      grpc::Slice slice(*bytes);
      state_.write_buffer = grpc::ByteBuffer(&slice, 1);
      state_.write_pending = true;
      // gRPC may run the completion on this thread before StartWrite returns: never hold `mu`.
      lock.unlock();
      reactor_.StartWrite(&state_.write_buffer);
      starting.unlock();
      lock.lock();
      state_.changed.wait(lock, [&] { return !state_.write_pending; });
      if (!state_.write_ok) return state_.context->Done() ? state_.context->Err() : EndOfStream();
      return Status();
    }

    Status RecvMsg(google::protobuf::Message* message) override {
      std::unique_lock<std::mutex> starting(state_.start_mu);
      std::unique_lock<std::mutex> lock(state_.mu);
      // After Finish gRPC may delete the reactor at any moment: no read may be started on it.
      if (state_.finished) return Status::Error("already finished");
      if (state_.read_closed) return state_.context->Done() ? state_.context->Err() : EndOfStream();
      state_.read_pending = true;
      lock.unlock();
      reactor_.StartRead(&state_.read_buffer);
      starting.unlock();
      lock.lock();
      // The call's context may end first (the handler cancelled it, or a deadline passed): then
      // the read is left to complete on its own and the reader is released at once.
      state_.changed.wait(lock, [&] { return !state_.read_pending || state_.context->Done(); });
      if (state_.read_pending) {
        state_.read_closed = true;
        return state_.context->Err();
      }
      if (!state_.read_ok) {
        state_.read_closed = true;
        return state_.context->Done() ? state_.context->Err() : EndOfStream();
      }
      grpc::ByteBuffer received;
      received.Swap(&state_.read_buffer);
      lock.unlock();
      return DecodeRequest(received, message);
    }

    Status SetHeader(const Metadata& headers) override { return GatherHeaders(headers, false); }
    Status SendHeader(const Metadata& headers) override { return GatherHeaders(headers, true); }

    Status SetTrailer(const Metadata& trailers) override {
      if (Status valid = CheckMetadata(trailers); !valid.ok()) return valid;
      std::lock_guard<std::mutex> lock(state_.mu);
      if (state_.finished) return Status::Error("already finished");
      Join(state_.trailers, trailers);
      return Status();
    }

    // Sends the call's status; the reactor must not be touched afterwards. gRPC may delete the
    // reactor before reactor_.Finish returns; `start_mu` lives on in the State that the handler
    // thread holds.
    void Finish(const Status& result) {
      std::lock_guard<std::mutex> starting(state_.start_mu);
      std::unique_lock<std::mutex> lock(state_.mu);
      state_.finished = true;
      AddGatheredHeaders();
      for (const auto& [key, values] : state_.trailers) {
        for (const std::string& value : values) state_.server_context->AddTrailingMetadata(key, value);
      }
      lock.unlock();
      reactor_.Finish(ToGrpc(result));
    }

   private:
    Status GatherHeaders(const Metadata& headers, bool send_now) {
      if (Status valid = CheckMetadata(headers); !valid.ok()) return valid;
      std::unique_lock<std::mutex> starting(state_.start_mu);
      std::unique_lock<std::mutex> lock(state_.mu);
      if (state_.headers_sent) return Status::Error("already sent headers");
      Join(state_.headers, headers);
      if (send_now) {
        AddGatheredHeaders();
        state_.headers_pending = true;
        lock.unlock();
        reactor_.StartSendInitialMetadata();
        starting.unlock();
        lock.lock();
        state_.changed.wait(lock, [&] { return !state_.headers_pending; });
      }
      return Status();
    }

    // Hands the gathered headers to gRPC, which sends them before the first message or status.
    void AddGatheredHeaders() {
      if (state_.headers_sent) return;
      state_.headers_sent = true;
      for (const auto& [key, values] : state_.headers) {
        for (const std::string& value : values) state_.server_context->AddInitialMetadata(key, value);
      }
      state_.headers.clear();
    }

    HostedCall& reactor_;
    State& state_;
    CallContext call_;
  };

  struct State {
    // Held from the check that the call is not finished through the gRPC call that starts an
    // operation on the reactor (StartRead, StartWrite, StartSendInitialMetadata, Finish), so that
    // nothing is started on a reactor that Finish has handed back to gRPC. Taken before `mu`.
    // The reactor's callbacks never take it, so gRPC may run them on the thread that holds it.
    std::mutex start_mu;
    // Guards the fields below; never held across a call into gRPC, as the callbacks take it.
    std::mutex mu;
    std::condition_variable changed;
    std::shared_ptr<Context> context;
    grpc::GenericCallbackServerContext* server_context = nullptr;  // valid until Finish
    std::unique_ptr<Call> call;
    ServiceTable::Route route;
    std::shared_ptr<support::Budget> tasks;  // of the handlers' threads; may be null
    // A unary call's request: read by the reactor before its handler starts, the call listed in
    // `waiting_calls` meanwhile, if the host bounds them.
    bool awaiting_request = false;
    std::shared_ptr<WaitingCalls> waiting_calls;
    std::shared_ptr<WaitingCalls::Entry> waiting;
    grpc::ByteBuffer request;
    grpc::ByteBuffer read_buffer;
    grpc::ByteBuffer write_buffer;
    bool read_pending = false;
    bool read_ok = false;
    bool read_closed = false;
    bool write_pending = false;
    bool write_ok = false;
    bool headers_pending = false;
    bool headers_sent = false;
    bool finished = false;
    Metadata headers;
    Metadata trailers;
    uint64_t wake_on_end = 0;  // registration on `context` that wakes waiters when it ends
  };

  // Starts the handler on a thread of its own, counted in the host's tasks until it ends. A call
  // that cannot have one is answered at once with code 8.
  void StartHandler() {
    const std::string& method = state_->call->context().method();
    support::Budget::Share task;
    if (state_->tasks != nullptr) {
      support::Result<support::Budget::Share> taken = state_->tasks->Take(support::kServedCall.tasks, method);
      if (!taken.ok()) return EndWithoutHandler(taken.status());
      task = std::move(*taken);
    }
    std::optional<std::thread> handler =
        support::TryStartThread([state = state_, task = std::move(task)] { Run(state); });
    if (!handler) return EndWithoutHandler(support::NoThreadFor(method));
    handler->detach();
  }

  // Ends a call that has no handler with `status`. The State is held here, as gRPC may delete the
  // reactor (and with it state_) before Finish returns.
  void EndWithoutHandler(const Status& status) {
    std::shared_ptr<State> state = state_;
    state->context->Cancel();
    state->call->Finish(status);
  }

  static void Run(const std::shared_ptr<State>& state) {
    Call& call = *state->call;
    const ServiceTable::Route& route = state->route;
    Status result;
    try {
      if (route.unary != nullptr) {
        auto response = route.unary->handler(*route.implementation, call.context(),
                                             [&](google::protobuf::Message* request) {
                                               return DecodeRequest(state->request, request);
                                             });
        result = response.ok() ? call.SendMsg(**response) : response.status();
      } else {
        result = route.stream->handler(*route.implementation, call);
      }
    } catch (const std::exception& e) {
      log::Errorf("handler of {} failed: {}", call.context().method(), e.what());
      result = Status(Code::kInternal, "panic");
    } catch (...) {
      result = Status(Code::kInternal, "panic");
    }
    call.Finish(result);
    state->context->Cancel();
    state->context->StopAfterDone(state->wake_on_end);
  }

  std::shared_ptr<State> state_;
};

// Answers a call that no registered service can take.
class Refusal : public grpc::ServerGenericBidiReactor {
 public:
  explicit Refusal(const Status& status) { Finish(ToGrpc(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

class GrpcServerHost::Dispatcher : public grpc::CallbackGenericService {
 public:
  Dispatcher(const ServiceTable& table, std::shared_ptr<support::Budget> tasks, size_t waiting_calls,
             std::shared_ptr<ConnectionTable> connections)
      : table_(table),
        tasks_(std::move(tasks)),
        waiting_(waiting_calls == 0 ? nullptr : std::make_shared<WaitingCalls>(waiting_calls)),
        connections_(std::move(connections)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    connections_->NoteCall(context->peer());
    std::string_view service;
    std::string_view method;
    std::string_view name = context->method();
    if (name.starts_with('/')) name.remove_prefix(1);
    if (!SplitMethodName(name, &service, &method)) {
      return new Refusal(Status(Code::kUnimplemented, "malformed method name: " + context->method()));
    }
    std::optional<ServiceTable::Route> route = table_.Find(service, method);
    if (!route) {
      if (!table_.Info().contains(std::string(service))) {
        return new Refusal(Status(Code::kUnimplemented, fmt::format("unknown service {}", service)));
      }
      return new Refusal(Status(Code::kUnimplemented,
                                fmt::format("unknown method {} for service {}", method, service)));
    }
    return new HostedCall(context, std::move(*route), tasks_, waiting_);
  }

 private:
  const ServiceTable& table_;
  const std::shared_ptr<support::Budget> tasks_;  // of the handlers' threads; may be null
  const std::shared_ptr<WaitingCalls> waiting_;  // null: no bound
  const std::shared_ptr<ConnectionTable> connections_;
};

// The host's listening sockets, and the thread that accepts on them and hands each connection to
// gRPC, counted in the host's connection table. gRPC's own listener stops for good once an accept
// fails for want of a descriptor (it never asks again, though the socket still listens and its
// queue grows); this one waits a moment and accepts again, so the port serves as soon as
// descriptors are free.
class GrpcServerHost::Listener {
 public:
  // Binds every address that `address` ("host:port") names, as gRPC would ("localhost" is both
  // loopbacks; port 0 picks one port for all; an empty host is IPv6's wildcard taking IPv4 peers
  // too, or IPv4's where there is no IPv6), and listens. Fails only when none can be bound:
  // "listen tcp <address>: <step>: <reason>".
  static support::Result<std::unique_ptr<Listener>> Bind(const std::string& address,
                                                         std::shared_ptr<ConnectionTable> connections);
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Accepts on a thread of its own from now on, handing connections to `acceptor`. Code 8 when
  // the thread cannot be had.
  Status Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);
  // Stops accepting and closes the sockets. Connections already handed over stay gRPC's.
  void Stop();

 private:
  Listener(std::string address, std::shared_ptr<ConnectionTable> connections)
      : address_(std::move(address)), connections_(std::move(connections)) {}
  void Run();
  // Takes the connections waiting on `socket` (a bounded number, so that Stop is heard during a
  // flood) and offers each to the table. 0, or the errno of an accept that left its connection
  // queued.
  int TakeWaiting(int socket);
  // Offers a connection accepted on `socket` from a peer's `port` to the table: hands it to gRPC if
  // the table counts it, keeps it as the one waiting while the table makes room for it, or closes
  // it. `waited`: it is the one that was waiting.
  void Offer(support::UniqueFd connection, uint16_t port, int socket, bool waited);
  void SayFull();

  const std::string address_;
  const std::shared_ptr<ConnectionTable> connections_;
  std::vector<support::UniqueFd> sockets_;  // listening, non-blocking
  support::UniqueFd wake_;                  // eventfd, readable once Stop has begun
  int port_ = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::optional<std::thread> thread_;
  // The connection accepted while the table makes room for it; nothing else is accepted meanwhile.
  support::UniqueFd waiting_;
  uint16_t waiting_port_ = 0;
  int waiting_socket_ = -1;
  // Whether the table has been found full since a connection was last taken with a unit to spare.
  bool full_ = false;
  WarningPace full_pace_;  // of the warning that it is full, which peers can bring about at will
};

namespace {

// How long the listener waits before it tries again an accept that failed (no descriptor, no
// memory): short enough that the port answers at once to a peer, rare enough to cost nothing.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often a connection that waits for room looks again: gRPC closes the one that makes room for
// it within moments.
constexpr std::chrono::milliseconds kRoomCheck{1};
// Connections taken from one socket before the listener looks at its wake-up descriptor again.
constexpr int kAcceptBurst = 64;

// Errors of accept that concern only the connection being taken, not the listener: that
// connection is gone, the next may be taken at once.
bool ConnectionGone(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return 0;
}

void SetPort(sockaddr_storage& address, int port) {
  uint16_t value = htons(static_cast<uint16_t>(port));
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = value;
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = value;
}

bool IsWildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return address.ss_family == AF_INET &&
         reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

support::Result<std::unique_ptr<GrpcServerHost::Listener>> GrpcServerHost::Listener::Bind(
    const std::string& address, std::shared_ptr<ConnectionTable> connections) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Status::Error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Error(fmt::format("listen tcp {}: {}", address, gai_strerror(rc)));
  }
  // IPv6 first: where its wildcard takes IPv4 peers too, IPv4's wildcard is not bound besides.
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) addresses.push_back(each);
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const addrinfo* each) { return each->ai_family == AF_INET6; });
  std::unique_ptr<Listener> listener(new Listener(address, std::move(connections)));
  std::string first_error;
  auto failed = [&](const char* step) {
    if (first_error.empty()) {
      first_error = fmt::format("listen tcp {}: {}: {}", address, step, std::strerror(errno));
    }
  };
  bool both_families = false;  // an IPv6 wildcard that takes IPv4 peers is bound
  for (const addrinfo* each : addresses) {
    sockaddr_storage where{};
    std::memcpy(&where, each->ai_addr, each->ai_addrlen);
    if (both_families && where.ss_family == AF_INET && IsWildcard(where)) continue;
    // Port 0 picks a port on the first address; the others take the same one.
    if (listener->port_ != 0) SetPort(where, listener->port_);
    // A system without IPv6 refuses the socket (EAFNOSUPPORT); its IPv4 addresses are bound alone.
    support::UniqueFd fd(
        socket(each->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol));
    if (!fd.valid()) {
      failed("socket");
      continue;
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The wildcard of IPv6 takes IPv4 peers too, as gRPC's own listener does, where the system
    // lets it.
    int off = 0;
    bool takes_ipv4 = where.ss_family == AF_INET6 &&
                      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 && IsWildcard(where);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), each->ai_addrlen) != 0) {
      failed("bind");
      continue;
    }
    if (listen(fd.get(), SOMAXCONN) != 0) {
      failed("listen");
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (listener->port_ == 0 && getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      listener->port_ = PortOf(bound);
    }
    both_families = both_families || takes_ipv4;
    listener->sockets_.push_back(std::move(fd));
  }
  freeaddrinfo(found);
  if (listener->sockets_.empty()) return Status::Error(first_error);
  listener->wake_ = support::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->wake_.valid()) {
    int err = errno;
    return Status(support::SystemErrorCode(err),
                  fmt::format("listen tcp {}: eventfd: {}", address, std::strerror(err)));
  }
  return listener;
}

Status GrpcServerHost::Listener::Start(
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  thread_ = support::TryStartThread([this] { Run(); });
  if (!thread_) return support::NoThreadFor("the listener of " + address_);
  return Status();
}

void GrpcServerHost::Listener::Stop() {
  if (thread_) {
    eventfd_write(wake_.get(), 1);
    thread_->join();
    thread_.reset();
  }
  waiting_.Reset();
  sockets_.clear();
}

void GrpcServerHost::Listener::Run() {
  std::vector<pollfd> watched;
  for (const support::UniqueFd& socket : sockets_) watched.push_back({socket.get(), POLLIN, 0});
  watched.push_back({wake_.get(), POLLIN, 0});
  int failing = 0;  // the errno of the last round's failed accept; 0 once one has taken again
  while (true) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next_close = connections_->Tend(now);
    if (waiting_.valid()) Offer(std::move(waiting_), waiting_port_, waiting_socket_, /*waited=*/true);
    // While a connection waits for room nothing else is accepted, and after a failed accept the
    // connection it left queued keeps the sockets readable: then the pause is a wait for the
    // wake-up descriptor alone.
    const bool accepting = failing == 0 && !waiting_.valid();
    std::optional<Clock::duration> timeout;
    if (waiting_.valid()) timeout = kRoomCheck;
    if (failing != 0) timeout = kAcceptRetry;
    if (next_close) {
      timeout = std::min(timeout.value_or(Clock::duration::max()), std::max(*next_close - now, Clock::duration::zero()));
    }
    const int timeout_ms =
        timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()) : -1;
    pollfd* waited = accepting ? watched.data() : &watched.back();
    if (poll(waited, accepting ? watched.size() : 1, timeout_ms) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetry);  // not expected of poll
      continue;
    }
    if (watched.back().revents != 0) return;
    if (waiting_.valid()) continue;
    int failed = 0;
    for (size_t i = 0; i + 1 < watched.size(); ++i) {
      if (int err = TakeWaiting(watched[i].fd); err != 0) failed = err;
    }
    if (failed != 0 && failing == 0) {
      log::Warnf("accept tcp {}: {} (trying again)", address_, std::strerror(failed));
    }
    failing = failed;
  }
}

int GrpcServerHost::Listener::TakeWaiting(int socket) {
  for (int taken = 0; taken < kAcceptBurst && !waiting_.valid();) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int connection = accept4(socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (ConnectionGone(errno)) continue;
      return errno;
    }
    int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Offer(support::UniqueFd(connection), PortOf(peer), socket, /*waited=*/false);
    taken++;
  }
  return 0;
}

void GrpcServerHost::Listener::Offer(support::UniqueFd connection, uint16_t port, int socket, bool waited) {
  switch (connections_->Admit(connection.get(), port, Clock::now())) {
    case ConnectionTable::Admission::kTaken: {
      if (!waited) full_ = false;
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters handed;
      handed.listener_fd = socket;
      handed.fd = connection.Release();  // gRPC's from now on, closed by it
      acceptor_->HandleNewConnection(&handed);
      break;
    }
    case ConnectionTable::Admission::kMakingRoom:
      SayFull();
      waiting_ = std::move(connection);
      waiting_port_ = port;
      waiting_socket_ = socket;
      break;
    case ConnectionTable::Admission::kNoRoom:
      SayFull();
      break;  // closed as `connection` goes
  }
}

void GrpcServerHost::Listener::SayFull() {
  if (full_) return;
  full_ = true;
  if (!full_pace_.Due(Clock::now())) return;
  log::Warnf("accept tcp {}: {} connections open, the most it keeps: a new one takes the place of the "
             "oldest that has started no call, or is closed",
             address_, connections_->capacity());
}

GrpcServerHost::GrpcServerHost(HostLimits limits)
    : connections_(std::make_shared<ConnectionTable>(limits.connection_descriptors, limits.first_call_within)),
      dispatcher_(std::make_unique<Dispatcher>(table_, std::move(limits.call_tasks), limits.waiting_calls,
                                               connections_)) {}

GrpcServerHost::~GrpcServerHost() { Shutdown(); }

void GrpcServerHost::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> implementation) {
  table_.Register(desc, std::move(implementation));
}

std::map<std::string, ServiceInfo> GrpcServerHost::GetServiceInfo() const { return table_.Info(); }

Status GrpcServerHost::Start(const std::string& address) {
  support::Result<std::unique_ptr<Listener>> listener = Listener::Bind(address, connections_);
  if (!listener.ok()) return listener.status();
  grpc::ServerBuilder builder;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(dispatcher_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) {
    return Status::Error("listen tcp " + address + ": the server could not be started");
  }
  if (Status accepting = (*listener)->Start(std::move(acceptor)); !accepting.ok()) {
    Shutdown();
    server_.reset();
    return accepting;
  }
  listener_ = std::move(*listener);
  port_ = listener_->port();
  return Status();
}

void GrpcServerHost::Wait() {
  if (server_) server_->Wait();
}

void GrpcServerHost::Shutdown() {
  if (listener_) listener_->Stop();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

}  // namespace rpc
