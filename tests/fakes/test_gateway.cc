#include "fakes/test_gateway.h"

#include <atomic>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "fakes/client_frames.h"

namespace fakes {

using support::Code;
using support::Status;

namespace {

// The reactor of one OpenReverseTunnel stream, and the tunnel the tests see. Kept alive by the
// tests' handles and by gRPC until OnDone.
//
// Kept cheap, so that measurements through it show the robot more than the fake: each stream id has
// waits of its own, a frame wakes only a caller that waits for that kind of frame (a window update
// wakes the writer waiting for window, not a reader waiting for the response), and frames handed
// over while a write is under way go out together, all but the last with the buffer hint.
class ReactorTunnel : public GatewayTunnel,
                      public grpc::ServerBidiReactor<ServerToClient, ClientToServer> {
 public:
  ReactorTunnel(grpc::CallbackServerContext* context, const TestGateway::Options& options)
      : metadata_(rpc::FromGrpcMetadata(context->client_metadata())) {
    if (options.negotiate) context->AddInitialMetadata("revtunnel-negotiate", "on");
    if (options.send_headers) StartSendInitialMetadata();
    StartRead(&incoming_);
  }

  // Shared ownership: gRPC's reference is dropped in OnDone.
  void Own(std::shared_ptr<ReactorTunnel> self) { self_ = std::move(self); }

  const rpc::Metadata& robot_metadata() const override { return metadata_; }

  void Send(const ClientToServer& frame) override { SendAll({frame}); }

  void SendAll(std::vector<ClientToServer> frames) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || finishing_) return;
    for (ClientToServer& frame : frames) outgoing_.push_back(std::move(frame));
    if (!writing_) WriteNextLocked();
  }

  std::optional<ServerToClient> Next(int64_t stream_id, std::chrono::milliseconds timeout) override {
    return Take(stream_id, timeout, /*any=*/true);
  }

  std::optional<ServerToClient> NextData(int64_t stream_id, std::chrono::milliseconds timeout) override {
    return Take(stream_id, timeout, /*any=*/false);
  }

  void TrackWindow(int64_t id, bool windowed) override {
    std::lock_guard<std::mutex> lock(mu_);
    Stream& stream = streams_[id];
    if (windowed) {
      stream.window = 65536;
    } else {
      stream.window.reset();
    }
  }

  size_t TakeWindow(int64_t id, size_t wanted, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    Stream& stream = streams_[id];
    if (!stream.window) return wanted;
    if (wanted == 0) return 0;
    stream.window_waiters++;
    bool granted = stream.window_grown.wait_for(lock, timeout, [&] { return *stream.window > 0 || done_; });
    stream.window_waiters--;
    if (!granted || *stream.window == 0) return 0;
    size_t taken = std::min<size_t>(wanted, *stream.window);
    *stream.window -= taken;
    return taken;
  }

  void Close(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || finishing_) return;
    finishing_ = true;
    finish_status_ = status;
    if (!writing_) Finish(status);
  }

  bool WaitEnded(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    return ended_.wait_for(lock, timeout, [&] { return robot_ended_ || done_; });
  }

  void StopReading() override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_reading_ = true;
  }

  void ResumeReading() override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_reading_ = false;
    // Not once the call is finishing: gRPC may have ended it already, and a read started now would
    // make it end the call a second time.
    if (!read_pending_ && !robot_ended_ && !finishing_ && !done_) {
      read_pending_ = true;
      StartRead(&incoming_);
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    read_pending_ = false;
    if (!ok) {
      robot_ended_ = true;
      WakeEveryoneLocked();
      if (!finishing_) {
        finishing_ = true;
        finish_status_ = grpc::Status::OK;
        if (!writing_) Finish(finish_status_);
      }
      return;
    }
    Stream& stream = streams_[incoming_.stream_id()];
    const bool is_data = IsData(incoming_);
    if (incoming_.has_window_update() && stream.window) {
      *stream.window += incoming_.window_update();
      if (stream.window_waiters > 0) stream.window_grown.notify_all();
    }
    stream.frames.push_back(std::move(incoming_));
    if (is_data) stream.data_frames++;
    if (stream.any_readers > 0 || (is_data && stream.data_readers > 0)) stream.frame_arrived.notify_all();
    if (stop_reading_) return;
    read_pending_ = true;
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (!ok) {
      outgoing_.clear();
    }
    if (!outgoing_.empty() && ok) {
      WriteNextLocked();
    } else if (finishing_) {
      Finish(finish_status_);
    }
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    robot_ended_ = true;
    WakeEveryoneLocked();
  }

  void OnDone() override {
    std::shared_ptr<ReactorTunnel> self;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      WakeEveryoneLocked();
      self = std::move(self_);
    }
  }

 private:
  // What the tests wait on for one stream id.
  struct Stream {
    std::deque<ServerToClient> frames;       // from the robot, in order
    size_t data_frames = 0;                  // of them, those IsData takes
    std::optional<uint64_t> window;          // the robot's receive window, when counted
    int any_readers = 0;                     // callers of Next waiting
    int data_readers = 0;                    // callers of NextData waiting
    int window_waiters = 0;                  // callers of TakeWindow waiting
    std::condition_variable frame_arrived;
    std::condition_variable window_grown;
  };

  // A frame that a reader of response data waits for.
  static bool IsData(const ServerToClient& frame) {
    return frame.has_response_message() || frame.has_more_response_data() || frame.has_close_stream();
  }

  // The next frame of `id` (any: whatever it is; else the next IsData frame, dropping those before
  // it), waiting up to `timeout`.
  std::optional<ServerToClient> Take(int64_t id, std::chrono::milliseconds timeout, bool any) {
    std::unique_lock<std::mutex> lock(mu_);
    Stream& stream = streams_[id];
    int& waiting = any ? stream.any_readers : stream.data_readers;
    waiting++;
    bool arrived = stream.frame_arrived.wait_for(
        lock, timeout, [&] { return any ? !stream.frames.empty() : stream.data_frames > 0; });
    waiting--;
    if (!arrived) return std::nullopt;
    while (true) {
      ServerToClient frame = std::move(stream.frames.front());
      stream.frames.pop_front();
      bool data = IsData(frame);
      if (data) stream.data_frames--;
      if (any || data) return frame;
    }
  }

  void WakeEveryoneLocked() {
    for (auto& [id, stream] : streams_) {
      stream.frame_arrived.notify_all();
      stream.window_grown.notify_all();
    }
    ended_.notify_all();
  }

  // Writes the next queued frame; while more wait behind it, gRPC may hold it for them.
  void WriteNextLocked() {
    writing_ = true;
    current_ = std::move(outgoing_.front());
    outgoing_.pop_front();
    grpc::WriteOptions options;
    if (!outgoing_.empty()) options.set_buffer_hint();
    StartWrite(&current_, options);
  }

  rpc::Metadata metadata_;
  std::mutex mu_;
  std::condition_variable ended_;           // the robot's side ended, or the call is done
  ServerToClient incoming_;
  std::map<int64_t, Stream> streams_;       // by stream id; entries stay (their waits are shared)
  std::deque<ClientToServer> outgoing_;
  ClientToServer current_;
  bool writing_ = false;
  bool read_pending_ = true;   // a StartRead has not completed yet
  bool stop_reading_ = false;  // no StartRead after the one under way
  bool finishing_ = false;
  grpc::Status finish_status_;
  bool robot_ended_ = false;
  bool done_ = false;
  std::shared_ptr<ReactorTunnel> self_;
};

}  // namespace

// ---- frame helpers ---------------------------------------------------------------------------

namespace {

// The chunk of `bytes` at `at`: the envelope with the first chunk, more data after it.
ClientToServer MessageFrame(int64_t id, const std::string& bytes, size_t at, size_t size) {
  if (at == 0) return frames::Envelope(id, static_cast<uint32_t>(bytes.size()), bytes.substr(0, size));
  return frames::More(id, bytes.substr(at, size));
}

constexpr size_t kChunkSize = 16384;

}  // namespace

void GatewayTunnel::NewStream(int64_t id, const std::string& method, int revision, uint32_t window,
                              const rpc::Metadata& headers) {
  TrackWindow(id, revision == 1);
  Send(frames::NewStream(id, method, revision, window, headers));
}

void GatewayTunnel::SendMessage(int64_t id, const std::string& bytes, size_t chunk) {
  size_t at = 0;
  do {
    size_t size = TakeWindow(id, std::min(chunk, bytes.size() - at));
    if (at > 0 && size == 0) return;  // the robot granted no window in time
    Send(MessageFrame(id, bytes, at, size));
    at += size;
  } while (at < bytes.size());
}

void GatewayTunnel::HalfClose(int64_t id) { Send(frames::HalfClose(id)); }

void GatewayTunnel::Cancel(int64_t id) { Send(frames::Cancel(id)); }

void GatewayTunnel::WindowUpdate(int64_t id, uint32_t n) { Send(frames::WindowUpdate(id, n)); }

int64_t GatewayTunnel::NextStreamId() {
  static std::atomic<int64_t> next{1};
  return next++;
}

std::optional<std::string> GatewayTunnel::ReadMessage(int64_t id, Status* end,
                                                      std::chrono::milliseconds timeout) {
  std::string message;
  std::optional<uint32_t> expected;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<ServerToClient> frame = NextData(id, std::max(left, std::chrono::milliseconds(0)));
    if (!frame) {
      *end = Status(Code::kDeadlineExceeded, "no frame from the robot in time");
      return std::nullopt;
    }
    switch (frame->frame_case()) {
      case ServerToClient::kResponseMessage:
        expected = frame->response_message().size();
        message = frame->response_message().data();
        WindowUpdate(id, static_cast<uint32_t>(message.size()));
        break;
      case ServerToClient::kMoreResponseData:
        message += frame->more_response_data();
        WindowUpdate(id, static_cast<uint32_t>(frame->more_response_data().size()));
        break;
      case ServerToClient::kCloseStream:
        *end = frame->close_stream().has_status()
                   ? Status(static_cast<Code>(frame->close_stream().status().code()),
                            frame->close_stream().status().message())
                   : Status();
        return std::nullopt;
      default:
        break;
    }
    if (expected && message.size() >= *expected) return message;
  }
}

Status GatewayTunnel::Call(const std::string& method, const google::protobuf::Message& request,
                           google::protobuf::Message* response, int revision,
                           std::chrono::milliseconds timeout) {
  int64_t id = NextStreamId();
  std::string bytes = request.SerializeAsString();
  if (bytes.size() <= kChunkSize) {
    // The opening, the request and the half-close go out together, as a gateway would send them.
    TrackWindow(id, revision == 1);
    TakeWindow(id, bytes.size());
    SendAll({frames::NewStream(id, method, revision), MessageFrame(id, bytes, 0, bytes.size()),
             frames::HalfClose(id)});
  } else {
    NewStream(id, method, revision);
    SendMessage(id, bytes);
    HalfClose(id);
  }
  Status end;
  std::optional<std::string> reply = ReadMessage(id, &end, timeout);
  if (!reply) return end;
  if (!response->ParseFromString(*reply)) return Status(Code::kInternal, "undecodable response");
  Status closed;
  if (ReadMessage(id, &closed, timeout)) return Status(Code::kInternal, "a second response");
  return closed;
}

// ---- the service -----------------------------------------------------------------------------

class TestGateway::Service : public revtunnel::v1::TunnelService::CallbackService {
 public:
  explicit Service(TestGateway::Options options) : options_(options) {}

  grpc::ServerBidiReactor<revtunnel::v1::ServerToClient, revtunnel::v1::ClientToServer>* OpenReverseTunnel(
      grpc::CallbackServerContext* context) override {
    auto tunnel = std::make_shared<ReactorTunnel>(context, options_);
    tunnel->Own(tunnel);
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.push_back(tunnel);
    arrived_.notify_all();
    return tunnel.get();
  }

  std::shared_ptr<GatewayTunnel> Accept(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !accepted_.empty(); })) return nullptr;
    auto tunnel = accepted_.front();
    accepted_.pop_front();
    return tunnel;
  }

 private:
  const TestGateway::Options options_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<ReactorTunnel>> accepted_;
};

TestGateway::TestGateway() : TestGateway(Options{}) {}
TestGateway::TestGateway(Options options) : service_(std::make_unique<Service>(options)) {}
TestGateway::~TestGateway() { Shutdown(); }

void TestGateway::Start(int port) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

void TestGateway::Shutdown() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
}

std::shared_ptr<GatewayTunnel> TestGateway::Accept(std::chrono::milliseconds timeout) {
  return service_->Accept(timeout);
}

std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> TunnelStub(const std::string& address) {
  return revtunnel::v1::TunnelService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

}  // namespace fakes
