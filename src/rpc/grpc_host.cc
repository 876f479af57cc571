#include "rpc/grpc_host.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "rpc/codec.h"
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

// One call: the reactor that gRPC drives, and the handler thread that the reactor bridges to.
// The reactor object is deleted by gRPC's OnDone; everything the handler thread touches after
// Finish lives in the shared State.
class HostedCall : public grpc::ServerGenericBidiReactor {
 public:
  HostedCall(grpc::GenericCallbackServerContext* server_context, ServiceTable::Route route)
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
    if (!support::RunDetached([state = state_, route = std::move(route)] { Run(state, route); })) {
      context->Cancel();
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread left to serve the call"));
    }
  }

  void OnReadDone(bool ok) override {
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
      Status decoded = DecodeBuffer(received, message);
      if (!decoded.ok()) {
        return Status(Code::kInternal, "grpc: error unmarshalling request: " + decoded.message());
      }
      return Status();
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

  static void Run(const std::shared_ptr<State>& state, const ServiceTable::Route& route) {
    Call& call = *state->call;
    Status result;
    try {
      if (route.unary != nullptr) {
        auto response = route.unary->handler(*route.implementation, call.context(),
                                             [&](google::protobuf::Message* request) {
                                               return call.RecvMsg(request);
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
  explicit Dispatcher(const ServiceTable& table) : table_(table) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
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
    return new HostedCall(context, std::move(*route));
  }

 private:
  const ServiceTable& table_;
};

GrpcServerHost::GrpcServerHost() : dispatcher_(std::make_unique<Dispatcher>(table_)) {}

GrpcServerHost::~GrpcServerHost() { Shutdown(); }

void GrpcServerHost::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> implementation) {
  table_.Register(desc, std::move(implementation));
}

std::map<std::string, ServiceInfo> GrpcServerHost::GetServiceInfo() const { return table_.Info(); }

namespace {

// Binds a socket to `address` the way the server will, and releases it: gRPC reports a failed
// bind only in its own log, so this gives the caller the reason.
Status CheckBindable(const std::string& address) {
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
  std::string error;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = fmt::format("listen tcp {}: socket: {}", address, std::strerror(errno));
  } else {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      error = fmt::format("listen tcp {}: bind: {}", address, std::strerror(errno));
    }
    close(fd);
  }
  freeaddrinfo(found);
  return error.empty() ? Status() : Status::Error(error);
}

}  // namespace

Status GrpcServerHost::Start(const std::string& requested) {
  // An empty host means every address, as it does for a plain TCP listener.
  std::string address = requested.starts_with(':') ? "[::]" + requested : requested;
  if (Status bindable = CheckBindable(address); !bindable.ok()) return bindable;
  grpc::ServerBuilder builder;
  // Without this gRPC would share a port another server holds instead of failing to bind.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(dispatcher_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    return Status::Error("listen tcp " + requested + ": the server could not be started");
  }
  return Status();
}

void GrpcServerHost::Wait() {
  if (server_) server_->Wait();
}

void GrpcServerHost::Shutdown() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

}  // namespace rpc
