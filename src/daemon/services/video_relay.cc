#include "daemon/services/video_relay.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/services/client_bidi_stream.h"
#include "daemon/services/hardware_snapshot.h"
#include "rpc/client.h"
#include "support/call_costs.h"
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
  return std::ranges::any_of(heartbeats_, [](const auto& entry) { return entry.second.streaming; });
}

VideoState::Session VideoState::session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

uint64_t VideoState::AddHeartbeat(std::shared_ptr<rpc::Context> heartbeat) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t number = next_number_++;
  heartbeats_.emplace(number, Heartbeat{std::move(heartbeat)});
  return number;
}

bool VideoState::BeginStreaming(uint64_t number, Session session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto heartbeat = heartbeats_.find(number);
  if (heartbeat == heartbeats_.end()) return false;
  heartbeat->second.streaming = true;
  session_ = std::move(session);
  return true;
}

bool VideoState::TakeClose(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  auto heartbeat = heartbeats_.find(number);
  if (heartbeat == heartbeats_.end() || !heartbeat->second.streaming) return false;
  heartbeats_.erase(heartbeat);
  return true;
}

void VideoState::EndHeartbeat(uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  heartbeats_.erase(number);
}

VideoState::Stopped VideoState::StopStreaming() {
  std::lock_guard<std::mutex> lock(mu_);
  Stopped stopped;
  if (!heartbeats_.empty()) {
    auto newest = std::prev(heartbeats_.end());
    stopped.streaming = newest->second.streaming;
    stopped.heartbeat = std::move(newest->second.context);
    heartbeats_.erase(newest);
  }
  return stopped;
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

// Counts one heartbeat thread, and holds the tasks taken for it, for as long as it lives. The tasks
// go back first: a heartbeat no longer counted holds nothing. Move-only.
class HeartbeatThreadCount {
 public:
  HeartbeatThreadCount(std::shared_ptr<VideoState> state, support::Budget::Share threads)
      : state_(std::move(state)), threads_(std::move(threads)) {
    state_->HeartbeatThreadStarted();
  }
  HeartbeatThreadCount(HeartbeatThreadCount&& other) noexcept
      : state_(std::move(other.state_)), threads_(std::move(other.threads_)) {}
  HeartbeatThreadCount& operator=(HeartbeatThreadCount&&) = delete;
  ~HeartbeatThreadCount() {
    threads_.Release();
    if (state_) state_->HeartbeatThreadEnded();
  }

 private:
  std::shared_ptr<VideoState> state_;
  support::Budget::Share threads_;
};

// ---- VideoStreamProxyServer ----

struct VideoStreamProxyServer::Peers {
  std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video;
  std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager;
  std::shared_ptr<VideoState> state;
  int64_t heart_time = 0;  // seconds
  std::shared_ptr<support::Budget> tasks;           // of the heartbeats' threads
  std::chrono::milliseconds video_call_timeout{0};  // of each heartbeat's call to the video server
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

// One heartbeat: what its threads share.
struct Heart {
  std::shared_ptr<Peers> peers;
  std::shared_ptr<rpc::Context> context;    // the background it was started on
  std::shared_ptr<rpc::Context> heartbeat;  // its own, made from `context`: cancelled when it ends
  uint64_t number = 0;                      // in the video state
  OpenStreamVideoReq request;               // the cloud's opening request
};

// Closes the heart's video stream at the video server, on its background context: the heartbeat's
// own may have ended.
void CloseStream(const Heart& heart) {
  const OpenStreamVideoReq& request = heart.request;
  log::Infof("[CloseStreamVideo] func success,sessionId: {} \n", request.sessionid());
  log::Infof("[CloseSession] func sessionId: {} \n", request.sessionid());
  CloseStreamVideoReq close;
  close.set_sessionid(request.sessionid());
  close.set_token(request.token());
  rpc::ClientCall call(rpc::Context::WithTimeout(heart.context, heart.peers->video_call_timeout));
  Empty reply;
  if (Status closed = rpc::FromGrpc(heart.peers->video->CloseStreamVideo(call.get(), close, &reply));
      !closed.ok()) {
    log::Errorf("[CloseSession] error: {} \n", closed);
  }
}

// The heart's session has ended: closes its video stream, unless a close has taken it first.
void CloseSession(const Heart& heart) {
  if (!heart.peers->state->TakeClose(heart.number)) {
    log::Infof("[CloseSession] func ,sessionId: {} closed\n", heart.request.sessionid());
    return;
  }
  CloseStream(heart);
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
void SendBeats(const Heart& heart, SessionStream& stream) {
  const std::shared_ptr<rpc::Context>& heartbeat = heart.heartbeat;
  const rpc::Clock::duration period = std::chrono::seconds(std::min(heart.peers->heart_time, kMaxHeartTime));
  rpc::Clock::time_point next = rpc::Clock::now() + period;
  while (true) {
    if (heartbeat->WaitUntil(next)) {
      log::Infof("[SessionHeart] session is closed \n");
      break;
    }
    // Like a ticker, skip the ticks that a slow send made us miss.
    for (rpc::Clock::time_point now = rpc::Clock::now(); next <= now;) next += period;
    if (Status sent = stream.Write(MakeBeat(*heart.peers->state)); !sent.ok()) {
      // A beat cut short by the heartbeat ending elsewhere (which closes the stream) is no failure.
      if (heartbeat->Done()) {
        log::Infof("[SessionHeart] session is closed \n");
        break;
      }
      log::Errorf("[SessionHeart] send heart error: {} \n", sent);
      CloseSession(heart);
      break;
    }
    log::Infof("[SessionHeart] send session state: {} \n", static_cast<int64_t>(std::time(nullptr)));
  }
  stream.CloseSend();
  heartbeat->Cancel();
}

// Watches the session manager's answers until the heartbeat ends, the session turns inactive or
// the stream fails.
void ReceiveStates(const Heart& heart, SessionStream& stream) {
  const std::shared_ptr<rpc::Context>& heartbeat = heart.heartbeat;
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
      CloseSession(heart);
      break;
    }
    if (!answer.active()) {
      log::Infof("[SessionHeart] active is false, session is closed \n");
      CloseSession(heart);
      break;
    }
  }
  heartbeat->Cancel();
}

// Whether the video server may have opened the stream of an opening call that failed with
// `status`. A status of the video server's own is a refusal: it opened nothing. But gRPC ends a
// call itself, once the request may have reached the server, with these codes: cancelled, past its
// deadline, a reply it could not take (over the message limit, or not a reply), a connection that
// broke. A refusal in one of them is closed all the same: a close of a stream that never opened
// costs the video server nothing, a stream left open costs the robot its camera and uplink.
bool MayHaveOpened(const Status& status) {
  switch (status.code()) {
    case support::Code::kCancelled:
    case support::Code::kDeadlineExceeded:
    case support::Code::kResourceExhausted:
    case support::Code::kInternal:
    case support::Code::kUnavailable:
      return true;
    default:
      return false;
  }
}

// Asks the video server to open the heart's stream. A close that has come by now leaves it unasked.
// One that comes meanwhile ends the heartbeat but not the call: a video server may carry out an
// open whose caller gave up, and a close that overtook it would find nothing to close. So the call
// runs to its answer, or to its deadline, and the close follows it.
Status OpenStream(const Heart& heart) {
  if (heart.heartbeat->Done()) {
    log::Errorf("[OpenStreamVideo] error: {} \n", heart.heartbeat->Err());
    return heart.heartbeat->Err();
  }
  rpc::ClientCall call(rpc::Context::WithTimeout(heart.context, heart.peers->video_call_timeout));
  OpenStreamVideoResp reply;
  Status opened = rpc::FromGrpc(heart.peers->video->OpenStreamVideo(call.get(), heart.request, &reply));
  if (!opened.ok()) {
    log::Errorf("[OpenStreamVideo] error: {} \n", opened);
    // No stream of this heartbeat will run: a close from now on is for an older one that does, not
    // for this one while it closes what it may have opened.
    heart.peers->state->EndHeartbeat(heart.number);
    if (MayHaveOpened(opened)) CloseStream(heart);
  }
  return opened;
}

// Opens the session stream and the video stream, then runs the heartbeat until it ends.
void StartVideoSessionHeart(const Heart& heart) {
  // The session stream runs on the heartbeat's context, so that ending the heartbeat also ends
  // the stream, and a receive waiting on a session manager that keeps the stream open.
  Result<std::unique_ptr<SessionStream>> opened =
      SessionStream::Open(heart.heartbeat, [&](grpc::ClientContext* client, grpc::CompletionQueue* cq) {
        return heart.peers->session_manager->PrepareAsyncUpdateSessionState(client, cq);
      });
  if (!opened.ok()) {
    log::Errorf("[UpdateSessionState] error: {} \n", opened.status());
    return;
  }
  std::unique_ptr<SessionStream> stream = std::move(opened).value();
  if (!OpenStream(heart).ok()) return;

  VideoState::Session session;
  if (auto id = StrToUtilsUuID(heart.request.sessionid()); id.ok()) session.id = *id;
  if (auto token = StrToUtilsUuID(heart.request.token()); token.ok()) session.token = *token;
  if (!heart.peers->state->BeginStreaming(heart.number, std::move(session))) {
    // A close took this heartbeat while the video server was opening its stream, and left the
    // stream to it.
    CloseStream(heart);
    return;
  }

  std::optional<std::thread> receiver = support::TryStartThread([&] { ReceiveStates(heart, *stream); });
  ConvertSlaverSynaDate();
  std::optional<std::thread> sender;
  if (receiver) {
    sender = support::TryStartThread([&] { SendBeats(heart, *stream); });
  }
  if (!sender) {
    // A stream nobody keeps alive or watches is closed again. The receiver stops once the
    // heartbeat has ended, which also ends its receive.
    log::Errorf("[SessionHeart] {} \n", support::NoThreadFor("the session heartbeat"));
    heart.heartbeat->Cancel();
    support::JoinStarted(receiver);
    CloseSession(heart);
    return;
  }
  receiver->join();
  sender->join();
  log::Println("session heart end");
}

}  // namespace

VideoStreamProxyServer::VideoStreamProxyServer(
    std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video,
    std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager,
    std::shared_ptr<VideoState> state, int64_t heart_time, std::string device_file,
    std::shared_ptr<support::Budget> tasks, std::chrono::milliseconds video_call_timeout)
    : peers_(std::make_shared<Peers>(Peers{std::move(video), std::move(session_manager), std::move(state),
                                           heart_time, std::move(tasks), video_call_timeout})),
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
  Result<std::string> content = support::ReadWholeFile(device_file_, kMaxDeviceFileBytes);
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
    if (const size_t size = request.ByteSizeLong(); size > support::kVideoOpenRequest) {
      Status refused(support::Code::kResourceExhausted,
                     fmt::format("video stream request of {} bytes, more than the {} a session heartbeat holds",
                                 size, support::kVideoOpenRequest));
      log::Errorf("[SessionHeart] {}: no video session started \n", refused);
      return refused;
    }
    Result<support::Budget::Share> threads =
        peers_->tasks->TakeForLongWork(support::kVideoHeartbeat.tasks, "video session heartbeat");
    if (!threads.ok()) {
      log::Errorf("[SessionHeart] {}: no video session started \n", threads.status());
      return threads.status();
    }
    Heart heart{peers_, rpc::Context::Background(), nullptr, 0, request};
    heart.heartbeat = rpc::Context::WithCancel(heart.context);
    // A close may end the heartbeat from now on, even before it has opened anything.
    heart.number = peers_->state->AddHeartbeat(heart.heartbeat);
    // Copied onto the thread; the count lasts as long as the thread's copy.
    auto run = [count = std::make_shared<HeartbeatThreadCount>(peers_->state, std::move(threads).value()),
                heart] {
      StartVideoSessionHeart(heart);
      heart.heartbeat->Cancel();
      heart.peers->state->EndHeartbeat(heart.number);
    };
    if (!support::RunDetached(run)) {
      peers_->state->EndHeartbeat(heart.number);
      Status refused = support::NoThreadFor("the session heartbeat");
      log::Errorf("[SessionHeart] {}: no video session started \n", refused);
      return refused;
    }
  }

  OpenStreamVideoResp reply;
  reply.set_deviceid(*device_id);
  return reply;
}

Result<Empty> VideoStreamProxyServer::CloseStreamVideo(rpc::CallContext& call,
                                                       const CloseStreamVideoReq& request) {
  VideoState::Stopped stopped = peers_->state->StopStreaming();
  if (!stopped.streaming) {
    // A heartbeat still opening its streams is ended all the same, without waiting for the video
    // server; it closes what the video server may have opened once its opening call has ended.
    if (stopped.heartbeat) stopped.heartbeat->Cancel();
    log::Infof("[CloseStreamVideo] isnot pushing ,sessionId: {} \n", request.sessionid());
    return Empty();
  }
  Result<Empty> result = Empty();
  try {
    if (stopped.heartbeat) stopped.heartbeat->Cancel();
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
