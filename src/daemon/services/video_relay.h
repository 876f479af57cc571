// VideoStreamProxyServer: relays the cloud's video-stream controls to the robot's video server and,
// while a stream it opened runs, keeps the video session alive at the cloud's session manager.
//
// OpenStreamVideo answers the robot's device id (from the device file) at once and does the rest
// in the background: it opens the session manager's UpdateSessionState stream, asks the video
// server to open the stream, and then runs the session heartbeat: a sender that beats every
// `heart_time` seconds and a receiver that closes the video stream when the session manager reports
// the session inactive or the session stream fails. CloseStreamVideo ends the newest heartbeat and
// relays the close. The session token is never logged.
//
// A heartbeat outlives the call that started it, so what it holds is bounded. Its four threads (its
// own, the session stream's poller, the receiver and the sender: support::kVideoHeartbeat) are
// taken from the task budget before it starts, leaving the budget's last tasks to short calls, and
// given back when it ends; an OpenStreamVideo that cannot have them is refused with code 8, as is
// one whose request is larger than support::kVideoOpenRequest, which its heartbeat would hold. Each of
// its calls to the video server has a deadline. And a heartbeat is the newest, the one
// CloseStreamVideo ends, from the moment OpenStreamVideo answers, before it has opened anything; a
// close then ends it even when no stream is deemed running, and is answered without waiting for
// the video server. A heartbeat whose opening has failed is no longer the one a close ends: the
// next close ends an older heartbeat that runs.
//
// Every stream the video server may have opened is closed there once. A close that ends a
// heartbeat whose stream runs relays the cloud's request. A heartbeat that a close ended while the
// video server was opening its stream, or whose opening failed but for a refusal from the video
// server (its deadline passed, its reply could not be read), closes the stream itself with the
// opening request's session, once the opening call has ended, so that the close reaches the video
// server after the open. A heartbeat whose session ends on its own closes its stream unless a close
// has taken it first.

#ifndef SYSSERVD_DAEMON_SERVICES_VIDEO_RELAY_H_
#define SYSSERVD_DAEMON_SERVICES_VIDEO_RELAY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/robot_stream_video.grpc.pb.h"
#include "cloud/robot_stream_video.srv.h"
#include "cloud/session_manage.grpc.pb.h"
#include "rpc/context.h"
#include "support/budget.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace sysservd {

// What the daemon knows of the video streams it opened. One instance per process: it outlives
// tunnel connections. Thread-safe; not copyable.
//
// A heartbeat is recorded from the moment OpenStreamVideo answers until it ends, its opening
// fails, or its stream is taken: by a close (StopStreaming, the newest first) or by the heartbeat
// itself when its session ends (TakeClose). Whoever takes a stream that runs sends its one close.
class VideoState {
 public:
  struct Session {
    std::optional<utils::UUID> id;     // absent when the opening request's text did not parse
    std::optional<utils::UUID> token;  // likewise
  };

  VideoState() = default;
  VideoState(const VideoState&) = delete;
  VideoState& operator=(const VideoState&) = delete;

  // True while a stream opened through the daemon is deemed running: some heartbeat has opened its
  // stream, and nothing has taken it.
  bool streaming() const;
  // The session of the last stream opened.
  Session session() const;

  // Records a heartbeat that is about to open its streams, with its context: it is now the newest,
  // the one StopStreaming takes. Returns its number, for the calls below.
  uint64_t AddHeartbeat(std::shared_ptr<rpc::Context> heartbeat);
  // The heartbeat `number` has opened its stream: marks it running and records the session. False,
  // with nothing changed, when StopStreaming has taken it meanwhile; the close is then the
  // heartbeat's to send.
  bool BeginStreaming(uint64_t number, Session session);
  // The heartbeat `number`, whose session has ended, takes its running stream to close it. False
  // when a close has taken it first (or it never ran): nothing is left for the heartbeat to close.
  bool TakeClose(uint64_t number);
  // The heartbeat `number` has ended, or will open no stream; it is forgotten if nothing has taken
  // it.
  void EndHeartbeat(uint64_t number);

  struct Stopped {
    bool streaming = false;                  // the heartbeat taken had opened its stream: the caller
                                             // closes it
    std::shared_ptr<rpc::Context> heartbeat;  // the newest heartbeat, for the caller to cancel; null
                                              // when none runs
  };
  // Takes the newest heartbeat that runs (opening or streaming) out of the state for the caller to
  // end. One still opening closes what it may have opened itself, once its opening call has ended.
  Stopped StopStreaming();

  // Heartbeats whose threads are still running. A heartbeat's thread is detached and uses the
  // relay's peers until it ends. The daemon, which runs until it is killed, never waits for it;
  // whoever takes the peers down must, as the relay's tests do between tests.
  int running_heartbeats() const;
  // Waits until no heartbeat thread runs, or `timeout` passes; true when none runs.
  bool WaitForNoHeartbeats(std::chrono::milliseconds timeout) const;

 private:
  friend class HeartbeatThreadCount;
  void HeartbeatThreadStarted();
  void HeartbeatThreadEnded();

  struct Heartbeat {
    std::shared_ptr<rpc::Context> context;
    bool streaming = false;  // it has opened its stream
  };

  mutable std::mutex mu_;
  mutable std::condition_variable threads_changed_;
  // Guarded by mu_: the heartbeats that run and have not been taken, by number (the last is the
  // newest).
  std::map<uint64_t, Heartbeat> heartbeats_;
  uint64_t next_number_ = 1;                     // guarded by mu_
  Session session_;                              // guarded by mu_
  int heartbeat_threads_ = 0;                    // guarded by mu_
};

// Not copyable. GetVersion is left to the generated base (code 12).
class VideoStreamProxyServer : public robot_stream_video::StreamVideoServiceServer {
 public:
  // How long a heartbeat waits for the video server to answer one of its calls. A video server
  // that is up answers in milliseconds; 20 s is gRPC's floor for one connection attempt, so a
  // server still coming up is given a whole attempt, while a heartbeat that waits holds its
  // threads and its share of the budget for no longer than that. (Meanwhile the session manager
  // hears no beat: a stream that opens later than this is of no use to the cloud anyway.)
  static constexpr std::chrono::seconds kVideoCallTimeout{20};
  // The most the device file may hold: a small JSON object, read on every OpenStreamVideo call.
  static constexpr size_t kMaxDeviceFileBytes = 1 << 20;

  // `heart_time` is the heartbeat period in seconds. A heartbeat needs a positive period: with
  // zero or less, OpenStreamVideo still answers the device id but opens nothing in the background
  // and logs why. `device_file` is the JSON file whose "device_id" member is the robot's device id.
  // `tasks` is the budget the heartbeats' threads are taken from; `video_call_timeout` bounds each
  // of a heartbeat's calls to the video server.
  VideoStreamProxyServer(
      std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video,
      std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager,
      std::shared_ptr<VideoState> state, int64_t heart_time, std::string device_file,
      std::shared_ptr<support::Budget> tasks,
      std::chrono::milliseconds video_call_timeout = kVideoCallTimeout);

  support::Result<google::protobuf::Empty> ChangeResolution(
      rpc::CallContext& call, const robot_stream_video::ChangeResolutionReq& request) override;
  support::Result<robot_stream_video::OpenStreamVideoResp> OpenStreamVideo(
      rpc::CallContext& call, const robot_stream_video::OpenStreamVideoReq& request) override;
  support::Result<google::protobuf::Empty> CloseStreamVideo(
      rpc::CallContext& call, const robot_stream_video::CloseStreamVideoReq& request) override;

  // What the background work shares with this object; outlives it while a heartbeat runs.
  struct Peers;

 private:
  std::shared_ptr<Peers> peers_;
  std::string device_file_;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_VIDEO_RELAY_H_
