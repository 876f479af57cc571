// The board's identity as the daemon reads it through the board-identity library, and the
// process-wide snapshot of the latest reading (shared by the data-sync service and the video
// heartbeat).

#ifndef SYSSERVD_DAEMON_SERVICES_HARDWARE_SNAPSHOT_H_
#define SYSSERVD_DAEMON_SERVICES_HARDWARE_SNAPSHOT_H_

#include <optional>
#include <string>
#include <string_view>

#include "support/status.h"
#include "utils/uuid.pb.h"

namespace sysservd {

// The identity in text form.
struct SyncData {
  std::string DeviceId;   // canonical UUID text
  std::string BoardId;    // canonical UUID text
  int DeviceVersion = 0;  // a device_info.RobotVersionEnum number
  int BoardType = 0;      // a device_info.HardwareBoardType number
  int EnvStatus = 0;      // a device_info.RobotStatusEnum number
};

// The identity in message form; an id is absent when its text did not parse.
struct SlaverSyncData {
  std::optional<utils::UUID> DeviceId;
  std::optional<utils::UUID> BoardId;
  int DeviceVersion = 0;
  int BoardType = 0;
  int EnvStatus = 0;
};

// Parses UUID text (canonical form, 32 hex digits, braces, "urn:uuid:") into a message.
support::Result<utils::UUID> StrToUtilsUuID(std::string_view text);

// Reads the identity through a new library handle. Unreadable ids are logged as warnings ("Get
// device id error: %v", "Get board id error: %v") and read as the zero UUID. When given,
// `board_id_read` is set to why the board id could not be read (OK when it was), for a caller to
// whom the zero UUID is no board id.
SyncData ReadHardwareInfo(support::Status* board_id_read = nullptr);

// Replaces the process-wide snapshot with a fresh reading.
void ConvertSlaverSynaDate();

// A copy of the current snapshot (empty until the first ConvertSlaverSynaDate). Thread-safe.
SlaverSyncData CurrentHardwareSnapshot();

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_HARDWARE_SNAPSHOT_H_
