#include "daemon/services/data_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daemon/services/hardware_snapshot.h"
#include "rpc/client.h"
#include "support/hardware_info.h"
#include "support/log.h"
#include "support/uuid.h"

namespace sysservd {

namespace {

namespace log = support::log;
using support::Status;

// The deployment-environment name of a status; none for a status without one.
std::optional<std::string_view> EnvName(int status) {
  switch (status) {
    case 2: return "TESTING";   // STATUS_TESTING
    case 3: return "QA";        // STATUS_QA_TEST
    case 6: return "STAGING0";  // STATUS_PROD_0
    case 7: return "STAGING1";  // STATUS_PROD_1
    default: return std::nullopt;
  }
}

Status ErrnoError(std::string_view operation, std::string_view path) {
  return Status::Error(fmt::format("{} {}: {}", operation, path, std::strerror(errno)));
}

// Gives the open temporary file `fd` its mode and `content`, and flushes it to the disk.
Status FillTemporary(int fd, mode_t mode, std::string_view content, const std::string& path) {
  if (fchmod(fd, mode) != 0) return ErrnoError("chmod", path);
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path);
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return ErrnoError("sync", path);
  return Status();
}

// Makes a rename in `directory` durable; a failure only costs durability, so it is ignored.
void SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Status WriteDeviceEnv(const std::string& path, int status) {
  std::optional<std::string_view> name = EnvName(status);
  if (!name) return Status::Error("envStatus is not valid");

  std::filesystem::path target(path);
  std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string temporary =
      (std::filesystem::path(directory) / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    Status error = ErrnoError("open", path);
    log::Errorf("打开文件时出错: {}\n", error);
    return error;
  }

  // Replacing the file must not change who may read it.
  mode_t mode = 0644;
  struct stat existing{};
  if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  }
  Status written = FillTemporary(fd, mode, *name, path);
  if (close(fd) != 0 && written.ok()) written = ErrnoError("close", path);
  if (written.ok() && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Status::Error(
        fmt::format("rename {} {}: {}", temporary, path, std::strerror(errno)));
  }
  if (!written.ok()) {
    unlink(temporary.c_str());
    log::Errorf("env写入文件时出错: {}\n", written);
    return written;
  }
  SyncDirectory(directory);
  log::Infof("env文件写入内容: {}\n", *name);
  return Status();
}

SyncDataServer::SyncDataServer(
    std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api_server,
    std::string device_env_path)
    : api_server_(std::move(api_server)), device_env_path_(std::move(device_env_path)) {}

support::Result<google::protobuf::Empty> SyncDataServer::Activate(
    rpc::CallContext& call, const google::protobuf::Empty& request) {
  SyncData local = ReadHardwareInfo();
  support::Result<utils::UUID> board_id = StrToUtilsUuID(local.BoardId);
  if (!board_id.ok()) {
    log::Errorf("boardId StrToUtilsUuID error: {}", board_id.status());
    return board_id.status();
  }

  robot_api_server::GetBoardInfoReq board_request;
  *board_request.mutable_boardid() = *board_id;
  robot_api_server::GetBoardInfoResp board_info;
  Status called;
  {
    rpc::ClientCall board_call(call.context());
    called = rpc::FromGrpc(api_server_->GetBoardInfo(board_call.get(), board_request, &board_info));
  }
  if (!called.ok()) {
    log::Errorf("api get board info error: {}", called);
    return called;
  }

  support::HardwareInfo hardware;
  support::Result<support::Uuid> device_id =
      support::ToUUID(board_info.has_deviceid() ? &board_info.deviceid() : nullptr);
  if (!device_id.ok()) {
    log::Errorf("deviceId protobuf to uuid error: {}", device_id.status());
    return device_id.status();
  }
  // The identity store takes the id as 32 lower-case hex digits, without hyphens.
  if (!hardware.WriteUuid(device_id->Hex())) {
    Status failed = Status::Error("write deviceId to eeprom fail");
    // The library gives no cause; the line carries the call's error.
    log::Errorf("write deviceId to eeprom error: {}", failed);
    return failed;
  }
  return google::protobuf::Empty();
}

support::Result<google::protobuf::Empty> SyncDataServer::MigrateEnv(
    rpc::CallContext& call, const robot_data_sync::MigrateEnvReq& request) {
  log::Infof("slaver data sync");
  const int status = request.envstatus();
  // The identity store holds 16 bits; a status outside them would be stored as another status.
  if (status < 0 || status > std::numeric_limits<uint16_t>::max()) {
    Status refused = Status::Error(fmt::format("envStatus {} is out of range", status));
    log::Errorf("write env status to eeprom error: {}", refused);
    return refused;
  }

  support::HardwareInfo hardware;
  if (!hardware.WriteStatus(static_cast<uint16_t>(status))) {
    log::Errorf("write env status to eeprom fail");
    return Status::Error("write env status to eeprom fail");
  }
  log::Infof("write env status to eeprom success, {} to {}", hardware.GetBoardTypeCode(), status);

  if (Status written = WriteDeviceEnv(device_env_path_, status); !written.ok()) {
    log::Errorf("write device env error: {}", written);
    return written;
  }
  return google::protobuf::Empty();
}

support::Result<robot_data_sync::SyncData> SyncDataServer::GetHardwareInfo(
    rpc::CallContext& call, const google::protobuf::Empty& request) {
  ConvertSlaverSynaDate();
  SlaverSyncData snapshot = CurrentHardwareSnapshot();
  robot_data_sync::SyncData response;
  if (snapshot.DeviceId) *response.mutable_deviceid() = *snapshot.DeviceId;
  if (snapshot.BoardId) *response.mutable_boardid() = *snapshot.BoardId;
  response.set_deviceversion(static_cast<device_info::RobotVersionEnum>(snapshot.DeviceVersion));
  response.set_boardtype(static_cast<device_info::HardwareBoardType>(snapshot.BoardType));
  response.set_envstatus(static_cast<device_info::RobotStatusEnum>(snapshot.EnvStatus));
  return response;
}

}  // namespace sysservd
