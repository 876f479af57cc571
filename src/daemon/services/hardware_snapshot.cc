#include "daemon/services/hardware_snapshot.h"

#include <mutex>

#include <fmt/format.h>

#include "support/hardware_info.h"
#include "support/log.h"
#include "support/text.h"
#include "support/uuid.h"

namespace sysservd {

namespace {

namespace log = support::log;
using support::Status;

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The process-wide snapshot and its lock. Never destroyed: the video heartbeat may read it while
// the process exits.
struct Snapshot {
  std::mutex mu;
  SlaverSyncData data;  // guarded by mu
};

Snapshot& TheSnapshot() {
  static auto* snapshot = new Snapshot();
  return *snapshot;
}

// The record as one line: its five values in order.
std::string Describe(const SyncData& data) {
  return fmt::format("{{{} {} {} {} {}}}", data.DeviceId, data.BoardId, data.DeviceVersion,
                     data.BoardType, data.EnvStatus);
}

}  // namespace

support::Result<utils::UUID> StrToUtilsUuID(std::string_view text) {
  std::string_view body = text;
  switch (text.size()) {
    case 32:
    case 36:
      break;
    case 36 + 2:  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
      if (text.front() != '{' || text.back() != '}') return Status::Error("invalid UUID format");
      body = text.substr(1, 36);
      break;
    case 36 + kUrnPrefix.size():  // urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
      if (!support::EqualsIgnoringCase(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
        return Status::Error(fmt::format("invalid urn prefix: \"{}\"", text.substr(0, kUrnPrefix.size())));
      }
      body = text.substr(kUrnPrefix.size());
      break;
    default:
      return Status::Error(fmt::format("invalid UUID length: {}", text.size()));
  }

  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < body.size(); ++i) {
    bool hyphen_place = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (body[i] != '-') return Status::Error("invalid UUID format");
      continue;
    }
    if (!IsHexDigit(body[i])) return Status::Error("invalid UUID format");
    digits.push_back(body[i]);
  }
  support::Result<support::Uuid> value = support::Uuid::FromHex(digits);
  if (!value.ok()) return value.status();
  return support::FromUUID(*value);
}

SyncData ReadHardwareInfo(Status* board_id_read) {
  support::HardwareInfo hardware;
  support::Result<support::Uuid> device_id = hardware.GetUuid();
  if (!device_id.ok()) log::Warnf("Get device id error: {}", device_id.status());
  support::Result<support::Uuid> board_id = hardware.GetHwUuid();
  if (!board_id.ok()) log::Warnf("Get board id error: {}", board_id.status());
  if (board_id_read != nullptr) *board_id_read = board_id.status();
  int board_type = hardware.GetBoardTypeCode();
  int version = hardware.GetVersionCode();
  int status = hardware.GetRobotStatusCode();

  SyncData data;
  data.DeviceId = (device_id.ok() ? *device_id : support::Uuid()).String();
  data.BoardId = (board_id.ok() ? *board_id : support::Uuid()).String();
  data.DeviceVersion = version;
  data.BoardType = board_type;
  data.EnvStatus = status;
  log::Infof("local hardware info: {}", Describe(data));
  return data;
}

void ConvertSlaverSynaDate() {
  SyncData data = ReadHardwareInfo();
  SlaverSyncData fresh;
  if (auto board_id = StrToUtilsUuID(data.BoardId); board_id.ok()) fresh.BoardId = *board_id;
  if (auto device_id = StrToUtilsUuID(data.DeviceId); device_id.ok()) fresh.DeviceId = *device_id;
  fresh.DeviceVersion = data.DeviceVersion;
  fresh.BoardType = data.BoardType;
  fresh.EnvStatus = data.EnvStatus;

  Snapshot& snapshot = TheSnapshot();
  std::lock_guard<std::mutex> lock(snapshot.mu);
  snapshot.data = std::move(fresh);
}

SlaverSyncData CurrentHardwareSnapshot() {
  Snapshot& snapshot = TheSnapshot();
  std::lock_guard<std::mutex> lock(snapshot.mu);
  return snapshot.data;
}

}  // namespace sysservd
