// Fuzz target: arbitrary sequences of gateway frames fed to the robot's side of the reverse tunnel,
// which serves the echo service of the tests.
//
// Input: one byte of options (bit 0: the gateway answered the negotiation; bit 1: the server offers
// REVISION_ZERO alone; bit 2: the gateway settles its calls before it ends the tunnel; bit 3: the
// gateway reopens ids at once, see below; bit 4: the tunnel's calls may hold kFewTasks tasks at
// once, so that more are refused for want of one), then records of a 2-byte little-endian length
// and that many bytes of a serialized ClientToServer frame. A record that does not parse is
// skipped; a cut-off last record is dropped.
//
// Each input runs to its end: once the frames run out the tunnel stream ends (as when the gateway
// closes it), which ends every carried call's context, and the run waits until the tunnel has let
// go of its stream and every handler has let go of the service it ran. A run that does not get
// there in time aborts: a call that outlives its tunnel is a finding. A gateway that settles its
// calls first cancels, once its frames have run out, every id it left a call open on, and ends the
// tunnel only when each call it opened has had its close_stream; one that never comes is a finding.
// A reactive gateway answers a close_stream that leaves its id with no call open by opening a call
// there again at once, before any other frame: it sends again what it last sent on the id from its
// new_stream on (up to kReopenings times an input). It settles its calls as well, so that it is
// still reading when the last close_stream comes. A gateway may open an id again as soon as it has
// read the id's close_stream: a tunnel that ends on such a new_stream (the id "already exists") is
// a finding. Last, the run waits until the threads the tunnel started, handlers and sender, have
// ended: what they free on their way out then counts within the input, and an input whose
// allocations and frees do not balance makes libFuzzer run it again and scan the whole heap for
// leaks; the calls' threads, which go back to the pool, are ended there. A thread still running
// when the settle time has passed again is a finding, and so is a task of the tunnel's budget that
// is still held once every thread has ended.
//
// Every frame the robot sends is checked as it goes; per stream id: at most one response_headers
// and at most one close_stream for each new_stream the gateway sent on it, no response data before
// the call's response_headers (a refusal on the id of an open call may come between the two), and
// nothing on the id between a close_stream and the gateway's next new_stream on it. A frame on an id with no call open reaches no call, so what the robot's calls
// on an id answer is bounded by what the gateway sent there while a call of its was open: no more
// window granted back than request data sent, no more response data than window granted (unless a
// call there speaks REVISION_ZERO), no more calls ended normally than half-closes, and no more
// ended "context canceled" than cancels.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/echo_service.h"
#include "rpc/call.h"
#include "rpc/context.h"
#include "support/budget.h"
#include "support/log.h"
#include "support/threads.h"
#include "tunnel/flow_control.h"
#include "tunnel/reverse_tunnel_server.h"

namespace fuzzing {

using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;
using support::Status;

namespace {

constexpr auto kSettleTime = std::chrono::seconds(20);
constexpr int kReopenings = 16;  // calls a reactive gateway opens of its own accord, per input
constexpr int kFewTasks = 2;     // the tasks a tunnel's calls may hold at once, with options bit 4

// A tunnel stream in memory: Recv hands out the input's frames, then reports the end of the
// stream; Send checks what it can of each frame and drops it.
class FakeTunnelStream : public tunnel::TunnelStream {
 public:
  // `opened_on_free_id` is set, on the thread that receives, to the id of the last frame received
  // when that frame was a new_stream on an id with no call open, and cleared by any other frame.
  FakeTunnelStream(std::deque<ClientToServer> frames, bool settle_calls, bool reopen_ids,
                   std::shared_ptr<std::optional<int64_t>> opened_on_free_id,
                   std::shared_ptr<std::promise<void>> released)
      : settle_calls_(settle_calls || reopen_ids),
        reopen_ids_(reopen_ids),
        opened_on_free_id_(std::move(opened_on_free_id)),
        frames_(std::move(frames)),
        released_(std::move(released)) {}
  // The tunnel holds the stream: its end is the tunnel's.
  ~FakeTunnelStream() override { released_->set_value(); }

  Status Send(const ServerToClient& frame, tunnel::Flush) override {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_send_ || ended_) return rpc::EndOfStream();
    // Invariants of every frame the robot sends.
    if (frame.has_settings() != (frame.stream_id() == -1)) Abort("settings frame on a call id, or a call frame on -1");
    if (frame.has_response_message() && frame.response_message().data().size() > tunnel::kChunkSize) {
      Abort("response chunk above the chunk size");
    }
    if (frame.has_more_response_data() && frame.more_response_data().size() > tunnel::kChunkSize) {
      Abort("response chunk above the chunk size");
    }
    if (frame.frame_case() == ServerToClient::FRAME_NOT_SET) Abort("frame without a frame field");
    if (frame.has_settings()) return Status();
    Calls& calls = calls_[frame.stream_id()];
    if (calls.open == 0) Abort("a frame on an id after its close_stream, before a new_stream");
    CheckAnswer(calls, frame);
    if (frame.has_response_headers()) {
      if (calls.sent_headers) Abort("a second response_headers in one call");
      calls.sent_headers = true;
    }
    // Headers come before any message: data without them is left over from an earlier call.
    if ((frame.has_response_message() || frame.has_more_response_data()) && !calls.sent_headers) {
      Abort("response data before the call's response_headers");
    }
    if (frame.has_close_stream()) {
      calls.open--;
      // A refusal (no trailers) on an id whose call is open, which a gateway at fault opened again,
      // goes at once, among that call's frames: it is not that call's end.
      if (frame.close_stream().has_response_trailers()) calls.sent_headers = false;
      if (reopen_ids_ && calls.open == 0 && reopenings_ < kReopenings && !calls.last_call.empty()) {
        reopenings_++;
        reopened_.insert(reopened_.end(), calls.last_call.begin(), calls.last_call.end());
      }
      closed_.notify_all();
    }
    return Status();
  }

  bool Recv(ClientToServer* frame) override {
    std::lock_guard<std::mutex> lock(recv_mu_);
    while (!cancelled_) {
      std::unique_lock<std::mutex> sending(send_mu_);
      std::deque<ClientToServer>& next = reopened_.empty() ? frames_ : reopened_;
      if (!next.empty()) {
        *frame = std::move(next.front());
        next.pop_front();
        Received(*frame);
        return true;
      }
      sending.unlock();
      if (!settle_calls_ || !Settle()) break;
    }
    End();
    return false;
  }

  void CloseSend() override {
    std::lock_guard<std::mutex> lock(send_mu_);
    closed_send_ = true;
  }
  void Cancel() override { cancelled_ = true; }
  Status Finish() override { return Status(); }

 private:
  // The calls the gateway opened on one id that have not had their close_stream yet; the frames
  // the robot sends on the id are the oldest one's.
  struct Calls {
    int open = 0;
    bool sent_headers = false;                // by the oldest
    bool cancelled = false;                   // by Settle, since the id's last new_stream
    std::vector<ClientToServer> last_call;    // what the gateway sent on the id from then on
    // What the gateway sent on the id while it had a call open there, and what the robot's calls
    // there answered.
    uint64_t request_bytes = 0;    // request data sent
    uint64_t granted_back = 0;     // window updates the robot sent
    uint64_t response_window = 0;  // initial windows of REVISION_ONE calls, and window updates
    uint64_t response_bytes = 0;   // response data the robot sent
    bool unwindowed = false;       // a REVISION_ZERO call was opened here: its replies take no window
    int half_closes = 0;
    int ended_normally = 0;        // close_streams without an error
    int cancels = 0;
    int ended_cancelled = 0;       // close_streams with "context canceled"
  };

  [[noreturn]] static void Abort(const char* what) {
    std::fprintf(stderr, "tunnel sent a bad frame: %s\n", what);
    std::abort();
  }

  // The gateway's bookkeeping of a frame it sends, under send_mu_.
  void Received(const ClientToServer& frame) {
    Calls& calls = calls_[frame.stream_id()];
    *opened_on_free_id_ = std::nullopt;
    if (frame.has_new_stream()) {
      if (calls.open == 0) *opened_on_free_id_ = frame.stream_id();
      calls.open++;
      calls.cancelled = false;
      calls.last_call.clear();
      const revtunnel::v1::NewStream& opened = frame.new_stream();
      if (opened.protocol_revision() == revtunnel::v1::REVISION_ONE) {
        calls.response_window += opened.initial_window_size();
      } else if (opened.protocol_revision() == revtunnel::v1::REVISION_ZERO) {
        calls.unwindowed = true;
      }
    } else if (calls.open > 0) {
      calls.request_bytes += frame.request_message().data().size() + frame.more_request_data().size();
      calls.response_window += frame.window_update();
      calls.half_closes += frame.has_half_close();
      calls.cancels += frame.has_cancel();
    }
    if (reopen_ids_) calls.last_call.push_back(frame);
  }

  // Counts what the robot's `frame` answers on its id, and checks that the gateway sent that much
  // there. Under send_mu_.
  static void CheckAnswer(Calls& calls, const ServerToClient& frame) {
    calls.granted_back += frame.window_update();
    calls.response_bytes += frame.response_message().data().size() + frame.more_response_data().size();
    if (frame.has_close_stream()) {
      const auto& status = frame.close_stream().status();
      static const Status kCancelled = rpc::ContextCanceled();
      if (status.code() == 0) {
        calls.ended_normally++;
      } else if (status.code() == static_cast<int>(kCancelled.code()) && status.message() == kCancelled.message()) {
        calls.ended_cancelled++;
      }
    }
    if (calls.granted_back > calls.request_bytes) Abort("more window granted back than request data sent on the id");
    if (!calls.unwindowed && calls.response_bytes > calls.response_window) {
      Abort("more response data than window granted on the id");
    }
    if (calls.ended_normally > calls.half_closes) Abort("a call ended normally without a half-close on its id");
    if (calls.ended_cancelled > calls.cancels) Abort("a call ended cancelled without a cancel on its id");
  }

  // Once the input's frames have run out: a cancel for every id with a call open, then a wait for
  // every close_stream. True when there are frames to send first (cancels, or calls opened again).
  bool Settle() {
    std::unique_lock<std::mutex> lock(send_mu_);
    for (auto& [id, calls] : calls_) {
      if (calls.open == 0 || calls.cancelled) continue;
      calls.cancelled = true;
      ClientToServer cancel;
      cancel.set_stream_id(id);
      cancel.mutable_cancel();
      frames_.push_back(std::move(cancel));
    }
    if (!frames_.empty()) return true;
    bool settled = closed_.wait_for(lock, kSettleTime, [&] {
      return !reopened_.empty() ||
             std::all_of(calls_.begin(), calls_.end(),
                         [](const auto& entry) { return entry.second.open == 0; });
    });
    if (!settled) Abort("a call the gateway opened never had its close_stream");
    return !reopened_.empty();
  }
  void End() {
    std::lock_guard<std::mutex> lock(send_mu_);
    ended_ = true;  // later sends fail, as on a stream that has ended
  }

  std::mutex recv_mu_;                 // one Recv at a time
  const bool settle_calls_;
  const bool reopen_ids_;
  const std::shared_ptr<std::optional<int64_t>> opened_on_free_id_;
  std::atomic<bool> cancelled_{false};
  std::mutex send_mu_;                 // guards the members below
  std::deque<ClientToServer> frames_;    // still to be received: the input's, then Settle's cancels
  std::deque<ClientToServer> reopened_;  // the calls opened again, received before frames_
  int reopenings_ = 0;                   // calls opened again so far
  std::condition_variable closed_;     // a close_stream went out
  std::map<int64_t, Calls> calls_;     // by stream id
  bool closed_send_ = false;           // CloseSend was called
  bool ended_ = false;                 // Recv has reported the end
  std::shared_ptr<std::promise<void>> released_;  // fulfilled when the stream is destroyed
};

// The echo service with what an input can ask of it kept small, so that no input makes a handler
// sleep or send for long: the tunnel's behaviour, not the service's, is under test. A request that
// fails the call fails it with a text of its own, which no error of the tunnel's has.
rpctest::EchoRequest Bounded(rpctest::EchoRequest request) {
  request.set_sleep_ms(std::clamp<int64_t>(request.sleep_ms(), 0, 3));
  request.set_repeat(std::clamp(request.repeat(), 0, 3));
  if (request.fail()) request.set_text("failed as asked");
  return request;
}

// A Bidi stream whose requests come out bounded.
class BoundedBidi : public rpc::ServerStream {
 public:
  explicit BoundedBidi(rpctest::Echo_BidiServer& inner) : inner_(inner) {}
  rpc::CallContext& context() override { return inner_.context(); }
  Status SendMsg(const google::protobuf::Message& message) override {
    return inner_.Send(static_cast<const rpctest::EchoReply&>(message));
  }
  Status RecvMsg(google::protobuf::Message* message) override {
    auto* request = static_cast<rpctest::EchoRequest*>(message);
    Status received = inner_.Recv(request);
    if (received.ok()) *request = Bounded(*request);
    return received;
  }

 private:
  rpctest::Echo_BidiServer& inner_;
};

class BoundedEchoService : public fakes::EchoService {
 public:
  // Handlers hold the service they run: its end is theirs.
  explicit BoundedEchoService(std::shared_ptr<std::promise<void>> released)
      : released_(std::move(released)) {}
  ~BoundedEchoService() override { released_->set_value(); }

  support::Result<rpctest::EchoReply> Unary(rpc::CallContext& call,
                                            const rpctest::EchoRequest& request) override {
    return EchoService::Unary(call, Bounded(request));
  }
  support::Status Bidi(rpctest::Echo_BidiServer& stream) override {
    BoundedBidi bounded(stream);
    rpctest::Echo_BidiServer outer(bounded);
    return EchoService::Bidi(outer);
  }
  support::Status ServerStream(const rpctest::EchoRequest& request, rpctest::Echo_ServerStreamServer& stream) override {
    return EchoService::ServerStream(Bounded(request), stream);
  }

 private:
  std::shared_ptr<std::promise<void>> released_;  // fulfilled when the service is destroyed
};

// The threads of this process as the kernel counts them, which includes a thread only until it has
// run its last code; 0 when that cannot be read.
int ThreadCount() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (n <= 0) return 0;
  std::string_view status(buffer, static_cast<size_t>(n));
  constexpr std::string_view kField = "\nThreads:\t";
  size_t at = status.find(kField);
  if (at == std::string_view::npos) return 0;
  status.remove_prefix(at + kField.size());
  int count = 0;
  std::from_chars(status.data(), status.data() + status.size(), count);
  return count;
}

// Waits until `counted()` is no more than `count`; gives what it is when that has not happened by
// `deadline`.
template <typename Count>
int64_t WaitUntilAtMost(int64_t count, Count counted, std::chrono::steady_clock::time_point deadline) {
  int64_t left = counted();
  for (; left > count; left = counted()) {
    if (std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return left;
}

}  // namespace

// Builds one input from its parts (the seeds use it).
std::string EncodeInput(uint8_t options, const std::vector<ClientToServer>& frames) {
  std::string input(1, static_cast<char>(options));
  for (const ClientToServer& frame : frames) {
    std::string bytes = frame.SerializeAsString();
    if (bytes.size() > 0xffff) std::abort();
    input.push_back(static_cast<char>(bytes.size() & 0xff));
    input.push_back(static_cast<char>(bytes.size() >> 8));
    input += bytes;
  }
  return input;
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzing;
  static const bool ready = [] {
    support::log::GetLogger().SetLevel(support::log::Level::kPanic);  // handlers that throw log
    // The process's deadline thread, which stays once a call with a deadline has started it, is
    // there before the first input, so that no input waits for it to end.
    rpc::Context::WithTimeout(rpc::Context::Background(), std::chrono::hours(1));
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const int threads_before = ThreadCount();
  const int64_t at_work_before = support::RunningThreads();

  uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::deque<ClientToServer> frames;
  while (rest.size() >= 2) {
    size_t length = static_cast<uint8_t>(rest[0]) | (static_cast<size_t>(static_cast<uint8_t>(rest[1])) << 8);
    rest.remove_prefix(2);
    if (length > rest.size()) break;
    ClientToServer frame;
    if (frame.ParseFromArray(rest.data(), static_cast<int>(length))) frames.push_back(std::move(frame));
    rest.remove_prefix(length);
  }

  auto opened_on_free_id = std::make_shared<std::optional<int64_t>>();
  auto stream_released = std::make_shared<std::promise<void>>();
  auto service_released = std::make_shared<std::promise<void>>();
  std::future<void> stream_gone = stream_released->get_future();
  std::future<void> service_gone = service_released->get_future();
  bool settle_calls = (options & 4) != 0;
  bool reopen_ids = (options & 8) != 0;
  auto stream = std::make_shared<FakeTunnelStream>(std::move(frames), settle_calls, reopen_ids,
                                                   opened_on_free_id, stream_released);
  auto tasks = support::Budget::Make("tasks", (options & 16) != 0 ? kFewTasks : 1 << 20);
  {
    tunnel::ReverseTunnelServer::Options server_options;
    server_options.disable_flow_control = (options & 2) != 0;
    server_options.tasks = tasks;
    auto server = std::make_shared<tunnel::ReverseTunnelServer>(nullptr, server_options);
    rpctest::RegisterEchoServer(*server, std::make_shared<BoundedEchoService>(service_released));
    rpc::Metadata gateway_headers;
    if ((options & 1) != 0) gateway_headers["revtunnel-negotiate"].push_back("on");
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    Status ended = server->ServeStream(context, std::move(stream), gateway_headers);
    context->Cancel();
    // The stream is received on this thread, and its last frame ended the tunnel.
    if (!ended.ok() && opened_on_free_id->has_value()) {
      std::fprintf(stderr, "a new_stream on id %lld after its close_stream ended the tunnel: %s\n",
                   static_cast<long long>(**opened_on_free_id), ended.message().c_str());
      std::abort();
    }
  }

  // The tunnel holds the stream; handlers hold the service once the server has gone.
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  if (stream_gone.wait_until(deadline) != std::future_status::ready ||
      service_gone.wait_until(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "carried calls still running %llds after their tunnel ended\n",
                 static_cast<long long>(kSettleTime.count()));
    std::abort();
  }
  // A thread of the input that never ends would otherwise pass unseen into the next input's
  // count, and the leak checker does not see what a live thread holds. A call's thread goes back
  // to the pool once its call is done, and counts as at work until it waits there: once none is
  // at work, those that wait are ended. (Ended before that, one still on its way would wait there
  // for the pool's 30 s.)
  const auto settle_deadline = std::chrono::steady_clock::now() + kSettleTime;
  WaitUntilAtMost(at_work_before, support::RunningThreads, settle_deadline);
  support::EndWaitingThreads();
  const int64_t threads_left = WaitUntilAtMost(threads_before, ThreadCount, settle_deadline);
  if (threads_left > threads_before) {
    std::fprintf(stderr,
                 "%lld thread(s) the input started still running %llds after its calls ended\n",
                 static_cast<long long>(threads_left - threads_before),
                 static_cast<long long>(kSettleTime.count()));
    std::abort();
  }
  // Every call has gone with its thread, and has given its task back.
  if (tasks->held() != 0) {
    std::fprintf(stderr, "%lld task(s) still held once every call had ended\n",
                 static_cast<long long>(tasks->held()));
    std::abort();
  }
  return 0;
}
