#include "daemon/services/video_relay.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/services/client_bidi_stream.h"
#include "daemon/services/hardware_snapshot.h"
#include "rpc/client.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"
#include "support/threads.h"

namespace sysservd {

namespace log = support::log;
using google::protobuf::Empty;
using robot_stream_video::ChangeResolutionReq;
using robot_stream_video::CloseStreamVideoReq;
using robot_stream_video::OpenStreamVideoReq;
using robot_stream_video::OpenStreamVideoResp;
using session_manage::UpdateSessionStateReq;
using session_manage::UpdateSessionStateResp;
using support::Result;
using support::Status;

// ---- VideoState ----

bool VideoState::streaming() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streaming_;
}

VideoState::Session VideoState::session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

uint64_t VideoState::BeginHeartbeat(Session session, std::shared_ptr<rpc::Context> heartbeat) {
  std::lock_guard<std::mutex> lock(mu_);
  streaming_ = true;
  session_ = std::move(session);
  heartbeat_ = std::move(heartbeat);
  return ++heartbeat_number_;
}

void VideoState::EndHeartbeat(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  if (number != heartbeat_number_) return;  // a newer heartbeat owns the state
  streaming_ = false;
  heartbeat_.reset();
}

std::optional<std::shared_ptr<rpc::Context>> VideoState::StopStreaming() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!streaming_) return std::nullopt;
  streaming_ = false;
  return std::exchange(heartbeat_, nullptr);
}

int VideoState::running_heartbeats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeat_threads_;
}

bool VideoState::WaitForNoHeartbeats(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return threads_changed_.wait_for(lock, timeout, [&] { return heartbeat_threads_ == 0; });
}

void VideoState::HeartbeatThreadStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeat_threads_++;
  threads_changed_.notify_all();
}

void VideoState::HeartbeatThreadEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeat_threads_--;
  threads_changed_.notify_all();
}

// Counts one heartbeat thread for as long as it lives. Move-only.
class HeartbeatThreadCount {
 public:
  explicit HeartbeatThreadCount(std::shared_ptr<VideoState> state) : state_(std::move(state)) {
    state_->HeartbeatThreadStarted();
  }
  HeartbeatThreadCount(HeartbeatThreadCount&& other) noexcept : state_(std::move(other.state_)) {}
  HeartbeatThreadCount& operator=(HeartbeatThreadCount&&) = delete;
  ~HeartbeatThreadCount() {
    if (state_) state_->HeartbeatThreadEnded();
  }

 private:
  std::shared_ptr<VideoState> state_;
};

// ---- VideoStreamProxyServer ----

struct VideoStreamProxyServer::Peers {
  std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video;
  std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager;
  std::shared_ptr<VideoState> state;
  int64_t heart_time = 0;  // seconds
};

namespace {

using Peers = VideoStreamProxyServer::Peers;
using SessionStream = ClientBidiStream<UpdateSessionStateReq, UpdateSessionStateResp>;

// Longest heartbeat period honoured, so that clock arithmetic stays in range (about 31 years).
constexpr int64_t kMaxHeartTime = 1'000'000'000;

// The "device_id" member of the device file: matched exactly or, failing that, regardless of
// letter case; the last matching member wins. Missing or null gives the empty text.
Result<std::string> ParseDeviceId(const std::string& text) {
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return Status::Error(error.what());
  }
  if (document.is_null()) return std::string();
  if (!document.is_object()) {
    return Status::Error(fmt::format("cannot unmarshal {} into an object", document.type_name()));
  }
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& [key, value] : document.items()) {
    if (key == "device_id") found = &value;
  }
  if (found == nullptr) {
    for (const auto& [key, value] : document.items()) {
      if (support::EqualsIgnoringCase(key, "device_id")) found = &value;
    }
  }
  if (found == nullptr || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Status::Error(fmt::format("cannot unmarshal {} into field device_id of type string",
                                     found->type_name()));
  }
  return found->get<std::string>();
}

// Closes the video stream of `request` at the video server, when a stream is deemed running.
Status CloseSession(const Peers& peers, const std::shared_ptr<rpc::Context>& context,
                    const OpenStreamVideoReq& request) {
  if (!peers.state->streaming()) {
    log::Infof("[CloseSession] func ,sessionId: {} closed\n", request.sessionid());
    return Status();
  }
  log::Infof("[CloseStreamVideo] func success,sessionId: {} \n", request.sessionid());
  log::Infof("[CloseSession] func sessionId: {} \n", request.sessionid());
  CloseStreamVideoReq close;
  close.set_sessionid(request.sessionid());
  close.set_token(request.token());
  rpc::ClientCall call(context);
  Empty reply;
  return rpc::FromGrpc(peers.video->CloseStreamVideo(call.get(), close, &reply));
}

void CloseSessionLogged(const Peers& peers, const std::shared_ptr<rpc::Context>& context,
                        const OpenStreamVideoReq& request) {
  if (Status closed = CloseSession(peers, context, request); !closed.ok()) {
    log::Errorf("[CloseSession] error: {} \n", closed);
  }
}

// One heartbeat message, with the session and robot ids as they are now.
UpdateSessionStateReq MakeBeat(const VideoState& state) {
  UpdateSessionStateReq beat;
  VideoState::Session session = state.session();
  if (session.id) *beat.mutable_sessionid() = *session.id;
  if (session.token) *beat.mutable_token() = *session.token;
  SlaverSyncData snapshot = CurrentHardwareSnapshot();
  if (snapshot.DeviceId) *beat.mutable_robotid() = *snapshot.DeviceId;
  beat.set_sessiontype(session_manage::VIDEO_PLAY);
  beat.set_isclient(false);
  beat.set_errorcode(0);
  return beat;
}

// Beats every period until the heartbeat ends or a send fails.
void SendBeats(const Peers& peers, const std::shared_ptr<rpc::Context>& context,
               const std::shared_ptr<rpc::Context>& heartbeat, SessionStream& stream,
               const OpenStreamVideoReq& request) {
  const rpc::Clock::duration period = std::chrono::seconds(std::min(peers.heart_time, kMaxHeartTime));
  rpc::Clock::time_point next = rpc::Clock::now() + period;
  while (true) {
    if (heartbeat->WaitUntil(next)) {
      log::Infof("[SessionHeart] session is closed \n");
      break;
    }
    // Like a ticker, skip the ticks that a slow send made us miss.
    for (rpc::Clock::time_point now = rpc::Clock::now(); next <= now;) next += period;
    if (Status sent = stream.Write(MakeBeat(*peers.state)); !sent.ok()) {
      // A beat cut short by the heartbeat ending elsewhere (which closes the stream) is no failure.
      if (heartbeat->Done()) {
        log::Infof("[SessionHeart] session is closed \n");
        break;
      }
      log::Errorf("[SessionHeart] send heart error: {} \n", sent);
      CloseSessionLogged(peers, context, request);
      break;
    }
    log::Infof("[SessionHeart] send session state: {} \n", static_cast<int64_t>(std::time(nullptr)));
  }
  stream.CloseSend();
  heartbeat->Cancel();
}

// Watches the session manager's answers until the heartbeat ends, the session turns inactive or
// the stream fails.
void ReceiveStates(const Peers& peers, const std::shared_ptr<rpc::Context>& context,
                   const std::shared_ptr<rpc::Context>& heartbeat, SessionStream& stream,
                   const OpenStreamVideoReq& request) {
  while (true) {
    if (heartbeat->Done()) {
      log::Println("close session");
      break;
    }
    UpdateSessionStateResp answer;
    Status received = stream.Read(&answer);
    log::Infof("[SessionHeart] recv session state: {} \n",
               received.ok() ? answer : UpdateSessionStateResp());
    if (!received.ok()) {
      // The stream is bound to the heartbeat: once the heartbeat has ended, its failure is ours.
      if (heartbeat->Done()) continue;
      log::Errorf("[UpdateSessionState] error: {} \n", received);
      CloseSessionLogged(peers, context, request);
      break;
    }
    if (!answer.active()) {
      log::Infof("[SessionHeart] active is false, session is closed \n");
      CloseSessionLogged(peers, context, request);
      break;
    }
  }
  heartbeat->Cancel();
}

// Opens the session stream and the video stream, then runs the heartbeat until it ends.
void StartVideoSessionHeart(const std::shared_ptr<Peers>& peers,
                            const std::shared_ptr<rpc::Context>& context,
                            const OpenStreamVideoReq& request) {
  // The session stream runs on the heartbeat's context, so that ending the heartbeat also ends
  // the stream, and a receive waiting on a session manager that keeps the stream open.
  std::shared_ptr<rpc::Context> heartbeat = rpc::Context::WithCancel(context);
  Result<std::unique_ptr<SessionStream>> opened =
      SessionStream::Open(heartbeat, [&](grpc::ClientContext* client, grpc::CompletionQueue* cq) {
        return peers->session_manager->PrepareAsyncUpdateSessionState(client, cq);
      });
  if (!opened.ok()) {
    log::Errorf("[UpdateSessionState] error: {} \n", opened.status());
    heartbeat->Cancel();
    return;
  }
  std::unique_ptr<SessionStream> stream = std::move(opened).value();

  {
    rpc::ClientCall call(context);
    OpenStreamVideoResp reply;
    if (Status status = rpc::FromGrpc(peers->video->OpenStreamVideo(call.get(), request, &reply));
        !status.ok()) {
      log::Errorf("[OpenStreamVideo] error: {} \n", status);
      heartbeat->Cancel();
      return;
    }
  }

  VideoState::Session session;
  if (auto id = StrToUtilsUuID(request.sessionid()); id.ok()) session.id = *id;
  if (auto token = StrToUtilsUuID(request.token()); token.ok()) session.token = *token;
  const uint64_t number = peers->state->BeginHeartbeat(std::move(session), heartbeat);

  std::thread receiver([&] { ReceiveStates(*peers, context, heartbeat, *stream, request); });
  ConvertSlaverSynaDate();
  std::thread sender([&] { SendBeats(*peers, context, heartbeat, *stream, request); });
  receiver.join();
  sender.join();

  log::Println("session heart end");
  heartbeat->Cancel();
  peers->state->EndHeartbeat(number);
}

}  // namespace

VideoStreamProxyServer::VideoStreamProxyServer(
    std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video,
    std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager,
    std::shared_ptr<VideoState> state, int64_t heart_time, std::string device_file)
    : peers_(std::make_shared<Peers>(
          Peers{std::move(video), std::move(session_manager), std::move(state), heart_time})),
      device_file_(std::move(device_file)) {}

Result<Empty> VideoStreamProxyServer::ChangeResolution(rpc::CallContext& call,
                                                       const ChangeResolutionReq& request) {
  rpc::ClientCall client(call.context());
  Empty reply;
  if (Status status = rpc::FromGrpc(peers_->video->ChangeResolution(client.get(), request, &reply));
      !status.ok()) {
    return status;
  }
  return reply;
}

Result<OpenStreamVideoResp> VideoStreamProxyServer::OpenStreamVideo(
    rpc::CallContext& call, const OpenStreamVideoReq& request) {
  Result<std::string> content = support::ReadWholeFile(device_file_);
  if (!content.ok()) {
    log::Errorf("[OpenStreamVideo] read file err: {}", content.status());
    return Status::Error(fmt::format("read file err: {}", content.status()));
  }
  Result<std::string> device_id = ParseDeviceId(*content);
  if (!device_id.ok()) {
    log::Errorf("[OpenStreamVideo] parse config error: {}", device_id.status());
    return Status::Error(fmt::format("parse config error: {}", device_id.status()));
  }
  if (device_id->empty()) {
    log::Errorf("[OpenStreamVideo] device_id is nil");
    return Status::Error("[OpenStreamVideo] device_id is nil");
  }
  log::Infof("[OpenStreamVideo] device_id: {}", *device_id);

  if (peers_->heart_time <= 0) {
    // Without a period there can be no heartbeat, and a stream nobody keeps alive or watches
    // should not be opened.
    log::Errorf("[SessionHeart] HeartTime is {}, not a positive number of seconds: no video "
                "session started \n", peers_->heart_time);
  } else {
    // Copied onto the thread; the count lasts as long as the thread's copy.
    auto heart = [count = std::make_shared<HeartbeatThreadCount>(peers_->state), peers = peers_, request] {
      StartVideoSessionHeart(peers, rpc::Context::Background(), request);
    };
    if (!support::RunDetached(heart)) {
      log::Errorf("[SessionHeart] no thread left for the session heartbeat: no video session started");
    }
  }

  OpenStreamVideoResp reply;
  reply.set_deviceid(*device_id);
  return reply;
}

Result<Empty> VideoStreamProxyServer::CloseStreamVideo(rpc::CallContext& call,
                                                       const CloseStreamVideoReq& request) {
  std::optional<std::shared_ptr<rpc::Context>> heartbeat = peers_->state->StopStreaming();
  if (!heartbeat) {
    log::Infof("[CloseStreamVideo] isnot pushing ,sessionId: {} \n", request.sessionid());
    return Empty();
  }
  Result<Empty> result = Empty();
  try {
    if (*heartbeat) (*heartbeat)->Cancel();
    log::Infof("[CloseStreamVideo] sessionId: {} \n", request.sessionid());
    rpc::ClientCall client(call.context());
    Empty reply;
    if (Status status = rpc::FromGrpc(peers_->video->CloseStreamVideo(client.get(), request, &reply));
        !status.ok()) {
      log::Errorf("[CloseStreamVideo] error: {} \n", status);
      result = status;
    }
  } catch (const std::exception& fault) {
    log::Errorf("[CloseStreamVideo] panic: {}", fault.what());
    result = Status(support::Code::kInternal, fmt::format("panic: {}", fault.what()));
  }
  log::Infof("[CloseStreamVideo] success,sessionId: {} \n", request.sessionid());
  return result;
}

}  // namespace sysservd
