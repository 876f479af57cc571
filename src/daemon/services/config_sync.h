// Configuration sync: keeps the directory of configuration files in step with the copies the
// cloud's configuration server holds for this robot.
//
// Two ways in, serialised by one lock: the scheduled job (NewCronCompare), which writes only when
// the server's set differs from the version file or a file of it is missing where it belongs, and
// the tunnel call TriggerConfigsUpdate (RobotConfigManage), which always writes. Both then delete
// what no longer belongs to the set. A server's file is refused, by every run alike, when its names
// would leave the directory or are longer than a path can be, and when its path is the version
// file's.
// File handling and its safety rules are in config_files.h, the version file in version_file.h.

#ifndef SYSSERVD_DAEMON_SERVICES_CONFIG_SYNC_H_
#define SYSSERVD_DAEMON_SERVICES_CONFIG_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/operate_config_file.grpc.pb.h"
#include "cloud/robot_config_manage.srv.h"
#include "daemon/services/config_files.h"
#include "daemon/services/version_file.h"
#include "rpc/context.h"
#include "support/status.h"
#include "utils/uuid.pb.h"

namespace sysservd {

// A scheduled run gives up on a configuration server that has not answered within this time.
// The run holds the sync lock while it waits, so a server that never answers would otherwise keep
// the lock, and every requested update behind it, for ever. A minute is far longer than an answer
// takes, and as long as the shortest five-field schedule.
inline constexpr std::chrono::seconds kScheduledFetchTimeout{60};

struct ConfigSyncOptions {
  std::chrono::milliseconds scheduled_fetch_timeout = kScheduledFetchTimeout;
  // Pause between attempts to create a missing configuration directory at start-up.
  std::chrono::milliseconds create_retry_pause = std::chrono::seconds(1);
};

// Make one per process and share it between the scheduler's job and every RobotConfigManage:
// its lock is what keeps the runs apart. Thread-safe; not copyable.
class ConfigSync {
 public:
  // `server` is the configuration server's client and must not be null. `config_path` is the
  // directory of the synchronised files, `config_version` the version file's path.
  ConfigSync(std::shared_ptr<manage_task_map::OperateConfigServer::StubInterface> server,
             std::string config_path, std::string config_version, ConfigSyncOptions options = {});
  ConfigSync(const ConfigSync&) = delete;
  ConfigSync& operator=(const ConfigSync&) = delete;

  // Start-up, before the scheduler runs: makes the directory (with parents, 0755; retried until
  // it exists) and an empty version file when they are missing. An empty configuration
  // directory, or one that is the file-system root, is refused with an error, as every run would
  // otherwise write into and delete from the working directory or the whole system. A version
  // file that cannot be created is only logged. Then removes the temporaries that replacements of
  // the version file killed before their rename left beside it (support::RemoveReplaceTemporaries;
  // "Deleting file: <path>\n" for each, a failure only logged): only here, before anything else
  // of the process replaces files, as a replacement under way would lose its temporary.
  support::Status CheckDirAndCreate();

  // The scheduled job; `context` is the process's root context. Runs to its end and reports only
  // through the log. The fetch gives up after scheduled_fetch_timeout. A run that finds another
  // run (scheduled or requested) in progress is skipped, so runs on a short schedule cannot queue
  // up behind a slow server. A file that could not be written is left out of the version file, so
  // the next run tries it again. The set is written when it differs from the version file, and
  // also when the path of one of its files leads to nothing (followed as open follows it): a file
  // the server moved to another directory, or one deleted on the robot, comes back although its
  // name, id and version are unchanged. A refused file is reported on every run, and is no
  // difference: no run would write it, so it is neither in the version file nor looked for on
  // disk, and a set that is otherwise in place is left as it is.
  void NewCronCompare(const std::shared_ptr<rpc::Context>& context);

  // The requested update on behalf of a call with `context`: waits for a run in progress (or the
  // end of `context`), then rewrites every file of the set and the version file.
  support::Status TriggerConfigsUpdate(const std::shared_ptr<rpc::Context>& context);

 private:
  // FileName to the latest file of that name in the fetched list.
  struct NewEntry {
    const utils::UUID* id;  // null when the record has none; points into the fetched reply
    std::string version;
  };
  using NewSet = std::map<std::string, NewEntry>;
  // A file of the fetched set that no rule refuses, with its names split for writing.
  struct Admitted {
    const manage_task_map::OperateConfigFile* file;  // points into the fetched reply
    std::vector<std::string> service_name;
    std::vector<std::string> real_config_name;
    std::string target;  // its path, cleaned (config_files::TargetPath)
  };

  class Run;

  support::Result<utils::UUID> GetRobotId();
  support::Result<manage_task_map::GetConfigsByRobotIdResp> Fetch(
      const std::shared_ptr<rpc::Context>& context, const utils::UUID& robot_id);
  // `file` as one that may be written, or why no run ever writes it: its names would leave the
  // directory or are too long for a path (config_files::SplitServerName, and a path of PATH_MAX
  // bytes or more), or its path is the version file's.
  support::Result<Admitted> Admit(const manage_task_map::OperateConfigFile& file,
                                  const config_files::VersionFile& version_file) const;
  static NewSet BuildNewSet(const std::vector<Admitted>& files);
  bool SetDiffers(const NewSet& fresh, std::map<std::string, VersionEntry> old) const;
  // Whether the path of one of `files` leads to nothing.
  bool FileMissing(const std::vector<Admitted>& files) const;
  support::Status UpdateConfigFile(const Admitted& file);
  support::Status UpdateVersion(const NewSet& fresh);
  // Deletes what is not one of `files` (nor the version file).
  support::Status DeleteUnmatchedFiles(const std::vector<Admitted>& files);

  const std::shared_ptr<manage_task_map::OperateConfigServer::StubInterface> server_;
  const std::string config_path_;     // as configured
  const std::string config_version_;  // as configured
  const ConfigSyncOptions options_;

  std::mutex mu_;
  std::condition_variable idle_;  // signalled when a run ends or a waiting call's context ends
  bool running_ = false;          // the sync lock: a run is in progress
};

// RobotConfigManageService: TriggerConfigsUpdate runs the requested update; GetVersion is left to
// the generated default (code 12). Holds nothing but the shared ConfigSync.
class RobotConfigManage : public robot_config_manage::RobotConfigManageServiceServer {
 public:
  explicit RobotConfigManage(std::shared_ptr<ConfigSync> sync);

  support::Result<google::protobuf::Empty> TriggerConfigsUpdate(
      rpc::CallContext& call, const google::protobuf::Empty& request) override;

 private:
  std::shared_ptr<ConfigSync> sync_;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_CONFIG_SYNC_H_
