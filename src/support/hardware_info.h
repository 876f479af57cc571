// HardwareInfo: the board's identity, read and written through the platform's board-identity
// library (libveltrane-hardware.so.3).

#ifndef SYSSERVD_SUPPORT_HARDWARE_INFO_H_
#define SYSSERVD_SUPPORT_HARDWARE_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "support/status.h"
#include "support/uuid.h"

struct VeltraneHardwareInformation;

namespace support {

// Owns one library handle, destroyed with the object; not copyable. Every call asks the library
// again: nothing is cached. One object must not be used by two threads at once; separate objects
// may be used concurrently.
//
// Texts from the library are copied at once; a null text reads as "". UUIDs come from the library
// as 32 hex digits of either case. If the library gives no handle, readers report an error or
// "" / 0 and writers answer false, without calling into the library.
class HardwareInfo {
 public:
  HardwareInfo();
  ~HardwareInfo();
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;

  Result<Uuid> GetUuid();        // device UUID assigned by the cloud
  Result<Uuid> GetHwUuid();      // the board's own UUID
  Result<Uuid> GetRobotUuid();   // the robot serial number read as a UUID
  Result<Uuid> GetMachineId();
  std::string GetCpuSerialNumber();
  int GetVersionCode();
  std::string GetVersionStr();
  int GetBoardTypeCode();
  std::string GetBoardTypeStr();
  int GetRobotStatusCode();
  std::string GetRobotStatusStr();
  std::string GetHardwareInfo(std::string_view key);

  // True when the library wrote the value.
  bool WriteUuid(std::string_view uuid);
  bool WriteSerial(std::string_view serial);
  bool WriteStatus(uint16_t status);

 private:
  Result<Uuid> ReadUuid(char* (*reader)(VeltraneHardwareInformation*));
  std::string ReadText(char* (*reader)(VeltraneHardwareInformation*));

  VeltraneHardwareInformation* obj_;  // owned; may be null if the library gave none
};

}  // namespace support

#endif  // SYSSERVD_SUPPORT_HARDWARE_INFO_H_
