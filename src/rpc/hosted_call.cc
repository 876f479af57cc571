#include "rpc/hosted_call.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "rpc/codec.h"
#include "support/call_costs.h"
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

// One call: the reactor that gRPC drives, and the handler thread that the reactor bridges to.
// The reactor object is deleted by gRPC's OnDone; everything the handler thread touches after
// Finish lives in the shared State.
class HostedCall : public grpc::ServerGenericBidiReactor {
 public:
  HostedCall(grpc::GenericCallbackServerContext* server_context, ServiceTable::Route route,
             const std::shared_ptr<support::Budget>& tasks, const std::shared_ptr<WaitingCalls>& waiting,
             ConnectionTable::OpenCall open)
      : state_(std::make_shared<State>()), open_(std::make_shared<ConnectionTable::OpenCall>(std::move(open))) {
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
    if (state_->route.unary != nullptr &&
        (tasks == nullptr || tasks->capacity() >= support::kServedCall.tasks)) {
      // A unary call's request is read here first, as gRPC's own synchronous server does: until it
      // has come the call holds no thread and no task, however long its client keeps it open.
      state_->awaiting_request = true;
      if (waiting != nullptr) {
        state_->waiting_calls = waiting;
        state_->waiting = waiting->Add(server_context->peer(), state_->call->context().method(),
                                       [this](const Status& why) { EndWithoutHandler(why); });
      }
      StartRead(&state_->read_buffer);
    } else {
      // A streaming call's handler reads its requests itself. A unary call that the host can never
      // give a task is refused here at once: waiting for its request would hold it for nothing.
      StartHandler();
    }
  }

  void OnReadDone(bool ok) override {
    if (state_->awaiting_request) {
      // The handler has not started, so nothing else touches the call meanwhile.
      state_->awaiting_request = false;
      // One ended by a bound has been answered already.
      if (state_->waiting_calls != nullptr && state_->waiting_calls->Remove(state_->waiting)) return;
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

    // Sends the call's status, after `last` (a unary call's response) if it is given and the status
    // is OK: then the message, the status and headers not yet sent leave together, as one write.
    // The reactor must not be touched afterwards. gRPC may delete the reactor before reactor_.Finish
    // returns; `start_mu` lives on in the State that the handler thread holds.
    void Finish(const Status& result, const google::protobuf::Message* last = nullptr) {
      std::optional<grpc::Slice> message;
      Status status = result;
      if (last != nullptr && status.ok()) {
        support::Result<std::string> bytes = EncodeMessage(*last);
        if (bytes.ok()) {
          message.emplace(*bytes);
        } else {
          status = bytes.status();
        }
      }
      std::lock_guard<std::mutex> starting(state_.start_mu);
      std::unique_lock<std::mutex> lock(state_.mu);
      state_.finished = true;
      AddGatheredHeaders();
      for (const auto& [key, values] : state_.trailers) {
        for (const std::string& value : values) state_.server_context->AddTrailingMetadata(key, value);
      }
      if (message) state_.write_buffer = grpc::ByteBuffer(&*message, 1);
      lock.unlock();
      if (message) {
        reactor_.StartWriteAndFinish(&state_.write_buffer, grpc::WriteOptions(), ToGrpc(status));
      } else {
        reactor_.Finish(ToGrpc(status));
      }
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

  // Runs the handler on a thread of its own from the pool, counted in the host's tasks until it
  // returns. A call that cannot have one is answered at once with code 8.
  void StartHandler() {
    const std::string& method = state_->call->context().method();
    auto task = std::make_shared<support::Budget::Share>();
    if (state_->tasks != nullptr) {
      support::Result<support::Budget::Share> taken = state_->tasks->Take(support::kServedCall.tasks, method);
      if (!taken.ok()) return EndWithoutHandler(taken.status());
      *task = std::move(*taken);
    }
    // Its connection has proved itself once the call has its task: a call refused for want of one
    // proves nothing. Before the hand-over, as the handler's thread lets the call go when it is done.
    open_->Proved();
    // The call counts open on its connection until its handler's task is given back too: a
    // connection's share of calls (relay.h) is then never more than the tasks they hold.
    if (!support::RunPooled([state = state_, task = std::move(task), open = open_]() mutable {
          Run(state);
          task->Release();
          open.reset();
        })) {
      return EndWithoutHandler(support::NoThreadFor(method));
    }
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
    // A unary call's response, sent with its status.
    std::unique_ptr<google::protobuf::Message> response;
    try {
      if (route.unary != nullptr) {
        auto answered = route.unary->handler(*route.implementation, call.context(),
                                             [&](google::protobuf::Message* request) {
                                               return DecodeRequest(state->request, request);
                                             });
        if (answered.ok()) {
          response = std::move(*answered);
        } else {
          result = answered.status();
        }
      } else {
        result = route.stream->handler(*route.implementation, call);
      }
    } catch (const std::exception& e) {
      log::Errorf("handler of {} failed: {}", call.context().method(), e.what());
      result = Status(Code::kInternal, "panic");
    } catch (...) {
      result = Status(Code::kInternal, "panic");
    }
    call.Finish(result, response.get());
    state->context->Cancel();
    state->context->StopAfterDone(state->wake_on_end);
  }

  std::shared_ptr<State> state_;
  // Counted open until gRPC is done with the call and its handler, if it had one, has ended.
  std::shared_ptr<ConnectionTable::OpenCall> open_;
};

// Answers a call that no registered service can take.
class Refusal : public grpc::ServerGenericBidiReactor {
 public:
  Refusal(const Status& status, ConnectionTable::OpenCall open) : open_(std::move(open)) { Finish(ToGrpc(status)); }
  void OnDone() override { delete this; }

 private:
  ConnectionTable::OpenCall open_;  // counted open until gRPC is done with the call
};

}  // namespace

grpc::ServerGenericBidiReactor* NewHostedCall(grpc::GenericCallbackServerContext* context,
                                              ServiceTable::Route route,
                                              const std::shared_ptr<support::Budget>& tasks,
                                              const std::shared_ptr<WaitingCalls>& waiting,
                                              ConnectionTable::OpenCall open) {
  return new HostedCall(context, std::move(route), tasks, waiting, std::move(open));
}

grpc::ServerGenericBidiReactor* NewRefusal(const Status& status, ConnectionTable::OpenCall open) {
  return new Refusal(status, std::move(open));
}

}  // namespace rpc
