// SyncDataServer: the local data-sync service through which the robot's own software activates
// the board, migrates the deployment environment and reads the board's identity. It is served on
// the daemon's local TCP listener, not through the tunnel.

#ifndef SYSSERVD_DAEMON_SERVICES_DATA_SYNC_H_
#define SYSSERVD_DAEMON_SERVICES_DATA_SYNC_H_

#include <memory>
#include <string>

#include "cloud/robot_api_server.grpc.pb.h"
#include "cloud/robot_data_sync.srv.h"
#include "support/status.h"

namespace sysservd {

// Where the deployment-environment name is kept on a robot.
inline constexpr char kDeviceEnvPath[] = "/etc/veltrane/device-env";

// Replaces the file at `path` with the environment name of `status` (the name alone, no line
// break): 2 "TESTING", 3 "QA", 6 "STAGING0", 7 "STAGING1". Any other status answers
// "envStatus is not valid" and leaves the file alone. The new content is written to a temporary
// file in the same directory and renamed over `path`, so a reader sees the old name or the new
// one, never a part. A new file gets mode 0644; a file that exists keeps its mode. A link at
// `path` stays, and the file it names is replaced. A file mounted at `path`, or in a directory
// where no new file can be made, is written in place instead, where a reader or a crash may meet
// a part of the name. A character device there is written (a link to the null device discards
// the name); any other node that is not a regular file is refused and left as it is
// (support::ReplaceFile).
support::Status WriteDeviceEnv(const std::string& path, int status);

// Thread-safe: each call uses a board-identity handle of its own. Concurrent MigrateEnv calls may
// interleave; the last writer wins.
class SyncDataServer : public robot_data_sync::DataSyncServiceServer {
 public:
  // `api_server` is the cloud's robot API server (must not be null); `device_env_path` the file
  // that MigrateEnv writes.
  explicit SyncDataServer(std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api_server,
                          std::string device_env_path = kDeviceEnvPath);

  // Asks the robot API server which device this board belongs to and writes that id into the
  // board's identity store. Fails, asking nothing and writing nothing, when the board-identity
  // library cannot give the board id.
  support::Result<google::protobuf::Empty> Activate(rpc::CallContext& call,
                                                    const google::protobuf::Empty& request) override;
  // Writes the status into the identity store, then its name into the device-environment file.
  // A status that does not fit in 16 bits is refused before anything is written.
  support::Result<google::protobuf::Empty> MigrateEnv(
      rpc::CallContext& call, const robot_data_sync::MigrateEnvReq& request) override;
  // Refreshes the process-wide hardware snapshot and answers it. Never fails.
  support::Result<robot_data_sync::SyncData> GetHardwareInfo(
      rpc::CallContext& call, const google::protobuf::Empty& request) override;

 private:
  std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api_server_;
  std::string device_env_path_;  // the deployment-environment file
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_DATA_SYNC_H_
