#include "daemon/services/config_sync.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/services/config_files.h"
#include "rpc/client.h"
#include "support/files.h"
#include "support/hardware_info.h"
#include "support/log.h"
#include "support/uuid.h"

namespace sysservd {

namespace log = support::log;
using manage_task_map::GetConfigsByRobotIdResp;
using manage_task_map::OperateConfigFile;
using support::Result;
using support::Status;

namespace {

using support::SystemError;

// Makes `path` and its missing parents (0755); an existing directory is success.
Status MakeDirectories(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status() : SystemError("mkdir", path, ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Status();  // "/" exists
  size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MakeDirectories(path.substr(0, slash)); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int error = errno;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Status();
    return SystemError("mkdir", path, error);
  }
  return Status();
}

bool ResolvesToRoot(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  bool root = std::strcmp(resolved, "/") == 0;
  ::free(resolved);
  return root;
}

}  // namespace

// Holds the sync lock for one run; releases it when destroyed.
class ConfigSync::Run {
 public:
  explicit Run(ConfigSync& sync) : sync_(sync) {}
  ~Run() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(sync_.mu_);
    sync_.running_ = false;
    sync_.idle_.notify_all();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Takes the lock if no run is in progress.
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(sync_.mu_);
    if (sync_.running_) return false;
    sync_.running_ = held_ = true;
    return true;
  }

  // Waits for the lock; gives up with the context's error when `context` ends first.
  Status Acquire(const std::shared_ptr<rpc::Context>& context) {
    // Registered before the lock is taken: it runs at once when the context has already ended.
    rpc::AfterDoneScope wake(context, [this] {
      std::lock_guard<std::mutex> lock(sync_.mu_);
      sync_.idle_.notify_all();
    });
    std::unique_lock<std::mutex> lock(sync_.mu_);
    sync_.idle_.wait(lock, [&] { return !sync_.running_ || context->Done(); });
    if (sync_.running_) return context->Err();
    sync_.running_ = held_ = true;
    return Status();
  }

 private:
  ConfigSync& sync_;
  bool held_ = false;
};

ConfigSync::ConfigSync(std::shared_ptr<manage_task_map::OperateConfigServer::StubInterface> server,
                       std::string config_path, std::string config_version,
                       ConfigSyncOptions options)
    : server_(std::move(server)),
      config_path_(std::move(config_path)),
      config_version_(std::move(config_version)),
      options_(options) {}

Status ConfigSync::CheckDirAndCreate() {
  log::Infof("{}", config_path_);
  // Every run writes below this directory and deletes what it does not know there.
  if (config_path_.empty()) {
    return Status::Error("ConfigManage.ConfigPath is empty: no configuration directory to sync");
  }
  if (config_files::CleanPath(config_path_) == "/") {
    return Status::Error(fmt::format(
        "ConfigManage.ConfigPath {:?} is the file-system root, not a configuration directory",
        config_path_));
  }

  while (true) {
    struct stat info {};
    if (::stat(config_path_.c_str(), &info) == 0 || errno != ENOENT) {
      log::Println("configDir exist");
      break;
    }
    log::Println("configDir not exist, creating...");
    Status made = MakeDirectories(config_path_);
    if (made.ok()) {
      log::Println("configDir create success");
      break;
    }
    log::Println("create configDir fail: ", made);
    std::this_thread::sleep_for(options_.create_retry_pause);
  }
  if (ResolvesToRoot(config_path_)) {
    return Status::Error(fmt::format(
        "ConfigManage.ConfigPath {:?} resolves to the file-system root, not a configuration "
        "directory",
        config_path_));
  }

  struct stat info {};
  if (::stat(config_version_.c_str(), &info) != 0 && errno == ENOENT) {
    log::Println("versionFile not exist, creating...");
    int fd = ::open(config_version_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      log::Println("create versionFile fail: ", SystemError("open", config_version_, errno));
      return Status();
    }
    ::close(fd);
    log::Println("versionFile create success");
  } else {
    log::Println("versionFile exist");
  }

  // A run killed while it replaced the version file leaves the new content's temporary beside it,
  // where the deletion walks do not look unless that is inside the configuration directory. Swept
  // here, at start-up, as nothing of the daemon replaces a file yet: a replacement under way
  // would lose its temporary.
  Result<std::vector<std::string>> swept = support::RemoveReplaceTemporaries(config_version_);
  if (!swept.ok()) {
    log::Println("remove unfinished writes beside versionFile fail: ", swept.status());
    return Status();
  }
  for (const std::string& removed : *swept) log::Infof("Deleting file: {}\n", removed);
  return Status();
}

void ConfigSync::NewCronCompare(const std::shared_ptr<rpc::Context>& context) {
  Run run(*this);
  if (!run.TryAcquire()) {
    log::Println("cron check skipped: a configuration sync is still running");
    return;
  }
  log::Infof("cron check and update config...");

  Result<utils::UUID> robot_id = GetRobotId();
  if (!robot_id.ok()) {
    log::Errorln("robot_id get fail: ", robot_id.status());
    return;
  }
  std::shared_ptr<rpc::Context> fetch_context =
      rpc::Context::WithTimeout(context, options_.scheduled_fetch_timeout);
  Result<GetConfigsByRobotIdResp> reply = Fetch(fetch_context, *robot_id);
  fetch_context->Cancel();  // done with it; releases its deadline
  if (!reply.ok()) {
    log::Errorf("[GetConfigsByRobotId] err: {} \n", reply.status());
    return;
  }
  if (reply->conflicts_size() > 0) {
    log::Warnf("[TriggerConfigsUpdateConFlict] \n");
    return;
  }
  Result<std::map<std::string, VersionEntry>> old = ReadVersionsFile(config_version_);
  if (!old.ok()) {
    log::Errorln("read versionFile err: ", old.status());
    return;
  }

  // A refused file would be refused again by the next run: reported, and left out of the set that
  // is compared and recorded, so that it does not make every run write the whole set again.
  const config_files::VersionFile version_file(config_version_);
  std::vector<Admitted> admitted;
  for (const OperateConfigFile& file : reply->configs()) {
    Result<Admitted> writable = Admit(file, version_file);
    if (!writable.ok()) {
      log::Infof("update {} err: {} \n", file.filename(), writable.status());
      continue;
    }
    admitted.push_back(std::move(*writable));
  }
  NewSet fresh = BuildNewSet(admitted);
  if (SetDiffers(fresh, std::move(*old)) || FileMissing(admitted)) {
    for (const Admitted& file : admitted) {
      if (Status written = UpdateConfigFile(file); !written.ok()) {
        log::Infof("update {} err: {} \n", file.file->filename(), written);
        // Not recorded as on disk, so that the next run tries it again.
        fresh.erase(file.file->filename());
      }
    }
    if (Status updated = UpdateVersion(fresh); !updated.ok()) {
      log::Infoln("update version_file err:", updated);
    }
  } else {
    log::Infof("config not change.");
  }
  if (Status deleted = DeleteUnmatchedFiles(admitted); !deleted.ok()) {
    log::Errorf("delete nonexistent configfile err: {} \n", deleted);
  }
  log::Infof("cron check and update config success.");
}

Status ConfigSync::TriggerConfigsUpdate(const std::shared_ptr<rpc::Context>& context) {
  Run run(*this);
  if (Status acquired = run.Acquire(context); !acquired.ok()) return acquired;

  Result<utils::UUID> robot_id = GetRobotId();
  if (!robot_id.ok()) return robot_id.status();
  log::Infof("start update config");
  Result<GetConfigsByRobotIdResp> reply = Fetch(context, *robot_id);
  if (!reply.ok()) {
    log::Errorf("[GetConfigsByRobotId] err: {} \n", reply.status());
    return reply.status();
  }
  if (reply->conflicts_size() > 0) {
    log::Warnf("[TriggerConfigsUpdateConFlict] \n");
    return Status::Error("config conflict");
  }

  const config_files::VersionFile version_file(config_version_);
  std::vector<Admitted> admitted;
  for (const OperateConfigFile& file : reply->configs()) {
    Result<Admitted> writable = Admit(file, version_file);
    if (!writable.ok()) return writable.status();
    if (Status written = UpdateConfigFile(*writable); !written.ok()) return written;
    admitted.push_back(std::move(*writable));
  }
  if (Status updated = UpdateVersion(BuildNewSet(admitted)); !updated.ok()) return updated;
  if (Status deleted = DeleteUnmatchedFiles(admitted); !deleted.ok()) {
    log::Errorf("delete nonexistent configfile err: {} \n", deleted);
  }
  log::Infof("update config success");
  return Status();
}

Result<utils::UUID> ConfigSync::GetRobotId() {
  support::HardwareInfo hardware;
  Result<support::Uuid> uuid = hardware.GetUuid();
  if (!uuid.ok()) return uuid.status();
  return support::FromUUID(*uuid);
}

Result<GetConfigsByRobotIdResp> ConfigSync::Fetch(const std::shared_ptr<rpc::Context>& context,
                                                  const utils::UUID& robot_id) {
  manage_task_map::GetConfigsByRobotIdReq request;
  *request.mutable_robotid() = robot_id;
  GetConfigsByRobotIdResp reply;
  rpc::ClientCall call(context);
  grpc::Status status = server_->GetConfigsByRobotId(call.get(), request, &reply);
  // A call ended by its context reports why the context ended ("context deadline exceeded"),
  // not the bare CANCELLED that gRPC gives a call cancelled from our side.
  if (!status.ok() && context->Done()) return context->Err();
  if (!status.ok()) return rpc::FromGrpc(status);
  return reply;
}

Result<ConfigSync::Admitted> ConfigSync::Admit(const OperateConfigFile& file,
                                               const config_files::VersionFile& version_file) const {
  Result<std::vector<std::string>> service =
      config_files::SplitServerName("ServiceName", file.servicename(), /*may_be_empty=*/true);
  if (!service.ok()) return service.status();
  Result<std::vector<std::string>> name =
      config_files::SplitServerName("RealConfigName", file.realconfigname(), /*may_be_empty=*/false);
  if (!name.ok()) return name.status();
  std::string target =
      config_files::TargetPath(config_path_, file.servicename(), file.realconfigname());
  // No program could open the file by its path.
  if (target.size() >= PATH_MAX) {
    return Status::Error(fmt::format("{:?} refused: the path is longer than {} bytes", target,
                                     PATH_MAX - 1));
  }
  // The version file is not the server's to write: the version map written after the files would
  // replace such a file at once, and where the map cannot be written (an id that does not
  // convert), the server's text would stay as a version file that no later run can read.
  if (version_file.IsAt(target)) {
    return Status::Error(fmt::format("{:?} refused: it is the version file", target));
  }
  return Admitted{&file, std::move(*service), std::move(*name), std::move(target)};
}

ConfigSync::NewSet ConfigSync::BuildNewSet(const std::vector<Admitted>& files) {
  NewSet fresh;
  for (const Admitted& admitted : files) {
    const OperateConfigFile& file = *admitted.file;
    fresh.insert_or_assign(file.filename(),
                           NewEntry{file.has_id() ? &file.id() : nullptr, file.version()});
  }
  return fresh;
}

bool ConfigSync::SetDiffers(const NewSet& fresh, std::map<std::string, VersionEntry> old) const {
  for (const auto& [name, entry] : fresh) {
    Result<support::Uuid> id = support::ToUUID(entry.id);
    if (!id.ok()) {
      log::Errorln("change uuid err: ", id.status());
      return true;
    }
    auto recorded = old.find(name);
    if (recorded == old.end()) return true;
    if (recorded->second.id != id->String()) return true;
    if (recorded->second.version != entry.version) return true;
    old.erase(recorded);
  }
  return !old.empty();  // files that left the set
}

bool ConfigSync::FileMissing(const std::vector<Admitted>& files) const {
  for (const Admitted& file : files) {
    struct stat info {};
    if (::stat(file.target.c_str(), &info) != 0) return true;
  }
  return false;
}

Status ConfigSync::UpdateConfigFile(const Admitted& file) {
  return config_files::WriteFileBelow(config_path_, file.service_name, file.real_config_name,
                                      file.file->filecontent());
}

Status ConfigSync::UpdateVersion(const NewSet& fresh) {
  std::map<std::string, VersionRecord> records;
  for (const auto& [name, entry] : fresh) {
    Result<support::Uuid> id = support::ToUUID(entry.id);
    if (!id.ok()) return id.status();
    records.emplace(name, VersionRecord{id->String(), entry.version});
  }
  Result<std::string> encoded = EncodeVersionFile(records);
  if (!encoded.ok()) return encoded.status();
  return support::ReplaceFile(config_version_, *encoded, 0666);
}

Status ConfigSync::DeleteUnmatchedFiles(const std::vector<Admitted>& files) {
  // A refused file was not written and has no place in the tree.
  std::set<std::string> keep;
  for (const Admitted& file : files) keep.insert(file.target);
  return config_files::DeleteUnmatchedFiles(config_path_, config_version_, keep);
}

RobotConfigManage::RobotConfigManage(std::shared_ptr<ConfigSync> sync) : sync_(std::move(sync)) {}

Result<google::protobuf::Empty> RobotConfigManage::TriggerConfigsUpdate(
    rpc::CallContext& call, const google::protobuf::Empty& request) {
  if (Status updated = sync_->TriggerConfigsUpdate(call.context()); !updated.ok()) return updated;
  return google::protobuf::Empty();
}

}  // namespace sysservd
