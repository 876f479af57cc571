// VideoStreamProxyServer: relays the cloud's video-stream controls to the robot's video server and,
// while a stream it opened runs, keeps the video session alive at the cloud's session manager.
//
// OpenStreamVideo answers the robot's device id (from the device file) at once and does the rest
// in the background: it opens the session manager's UpdateSessionState stream, asks the video
// server to open the stream, and then runs the session heartbeat: a sender that beats every
// `heart_time` seconds and a receiver that closes the video stream when the session manager reports
// the session inactive or the session stream fails. CloseStreamVideo ends the newest heartbeat and
// relays the close. The session token is never logged.

#ifndef SYSSERVD_DAEMON_SERVICES_VIDEO_RELAY_H_
#define SYSSERVD_DAEMON_SERVICES_VIDEO_RELAY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/robot_stream_video.grpc.pb.h"
#include "cloud/robot_stream_video.srv.h"
#include "cloud/session_manage.grpc.pb.h"
#include "rpc/context.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace sysservd {

// What the daemon knows of the video stream it opened. One instance per process: it outlives
// tunnel connections. Thread-safe; not copyable.
class VideoState {
 public:
  struct Session {
    std::optional<utils::UUID> id;     // absent when the opening request's text did not parse
    std::optional<utils::UUID> token;  // likewise
  };

  VideoState() = default;
  VideoState(const VideoState&) = delete;
  VideoState& operator=(const VideoState&) = delete;

  // True while a stream opened through the daemon is deemed running.
  bool streaming() const;
  // The session of the last stream opened.
  Session session() const;

  // Records a stream that has just been opened, with the context of its heartbeat: sets the
  // streaming flag and makes `heartbeat` the one that StopStreaming ends. Returns the heartbeat's
  // number, for EndHeartbeat.
  uint64_t BeginHeartbeat(Session session, std::shared_ptr<rpc::Context> heartbeat);
  // A heartbeat has ended on its own: clears the flag, unless a newer heartbeat has begun since
  // (its state is left alone) or the stream has been stopped already.
  void EndHeartbeat(uint64_t number);
  // When the flag is set: clears it and returns the running heartbeat's context for the caller
  // to cancel (null when there is none). Nothing when the flag is clear.
  std::optional<std::shared_ptr<rpc::Context>> StopStreaming();

  // Heartbeats whose threads are still running (for tests and orderly shutdown).
  int running_heartbeats() const;
  // Waits until no heartbeat thread runs, or `timeout` passes; true when none runs.
  bool WaitForNoHeartbeats(std::chrono::milliseconds timeout) const;

 private:
  friend class HeartbeatThreadCount;
  void HeartbeatThreadStarted();
  void HeartbeatThreadEnded();

  mutable std::mutex mu_;
  mutable std::condition_variable threads_changed_;
  bool streaming_ = false;                       // guarded by mu_
  std::shared_ptr<rpc::Context> heartbeat_;      // guarded by mu_; the newest running heartbeat
  uint64_t heartbeat_number_ = 0;                // guarded by mu_; of heartbeat_
  Session session_;                              // guarded by mu_
  int heartbeat_threads_ = 0;                    // guarded by mu_
};

// Not copyable. GetVersion is left to the generated base (code 12).
class VideoStreamProxyServer : public robot_stream_video::StreamVideoServiceServer {
 public:
  // `heart_time` is the heartbeat period in seconds. A heartbeat needs a positive period: with
  // zero or less, OpenStreamVideo still answers the device id but opens nothing in the background
  // and logs why. `device_file` is the JSON file whose "device_id" member is the robot's device id.
  VideoStreamProxyServer(
      std::shared_ptr<robot_stream_video::StreamVideoService::StubInterface> video,
      std::shared_ptr<session_manage::SessionManageService::StubInterface> session_manager,
      std::shared_ptr<VideoState> state, int64_t heart_time, std::string device_file);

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
