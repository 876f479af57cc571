#include "daemon/services/data_sync.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daemon/services/hardware_snapshot.h"
#include "rpc/client.h"
#include "support/files.h"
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

}  // namespace

Status WriteDeviceEnv(const std::string& path, int status) {
  std::optional<std::string_view> name = EnvName(status);
  if (!name) return Status::Error("envStatus is not valid");

  // Created 0644 (less the creation mask); a file that is replaced keeps its access rights.
  Status written = support::ReplaceFile(path, *name, 0644);
  if (!written.ok()) {
    // An "open" error means that nothing was written yet (support/files.h).
    if (written.message().starts_with("open ")) {
      log::Errorf("打开文件时出错: {}\n", written);
    } else {
      log::Errorf("env写入文件时出错: {}\n", written);
    }
    return written;
  }
  log::Infof("env文件写入内容: {}\n", *name);
  return Status();
}

SyncDataServer::SyncDataServer(
    std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api_server,
    std::string device_env_path)
    : api_server_(std::move(api_server)), device_env_path_(std::move(device_env_path)) {}

support::Result<google::protobuf::Empty> SyncDataServer::Activate(
    rpc::CallContext& call, const google::protobuf::Empty& request) {
  Status board_id_read;
  SyncData local = ReadHardwareInfo(&board_id_read);
  if (!board_id_read.ok()) {
    // The zero UUID stands in for the unread id: the API server would take it for a board, and
    // every robot whose library fails would be given that board's device id.
    Status unreadable = board_id_read.Wrap("board id unreadable, not activated: ");
    log::Errorf("{}", unreadable);
    return unreadable;
  }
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
