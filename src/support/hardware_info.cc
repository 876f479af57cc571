#include "support/hardware_info.h"

#include "veltrane_hardware.h"

namespace support {

namespace {

constexpr char kNoHandle[] = "board identity library gave no handle";

std::string Copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

HardwareInfo::HardwareInfo() : obj_(VeltraneHardwareInformation_create()) {}

HardwareInfo::~HardwareInfo() {
  if (obj_ != nullptr) VeltraneHardwareInformation_destroy(obj_);
}

Result<Uuid> HardwareInfo::ReadUuid(char* (*reader)(VeltraneHardwareInformation*)) {
  if (obj_ == nullptr) return Status::Error(kNoHandle);
  return Uuid::FromHex(Copy(reader(obj_)));
}

std::string HardwareInfo::ReadText(char* (*reader)(VeltraneHardwareInformation*)) {
  return obj_ != nullptr ? Copy(reader(obj_)) : std::string();
}

Result<Uuid> HardwareInfo::GetUuid() { return ReadUuid(VeltraneHardwareInformation_get_uuid); }
Result<Uuid> HardwareInfo::GetHwUuid() {
  return ReadUuid(VeltraneHardwareInformation_get_hw_uuid);
}
Result<Uuid> HardwareInfo::GetRobotUuid() {
  return ReadUuid(VeltraneHardwareInformation_get_robot_sn);
}
Result<Uuid> HardwareInfo::GetMachineId() {
  return ReadUuid(VeltraneHardwareInformation_get_machine_id);
}

std::string HardwareInfo::GetCpuSerialNumber() {
  return ReadText(VeltraneHardwareInformation_get_cpu_serial_number);
}
std::string HardwareInfo::GetVersionStr() {
  return ReadText(VeltraneHardwareInformation_get_robot_version);
}
std::string HardwareInfo::GetBoardTypeStr() {
  return ReadText(VeltraneHardwareInformation_get_board_type);
}
std::string HardwareInfo::GetRobotStatusStr() {
  return ReadText(VeltraneHardwareInformation_get_robot_status);
}
std::string HardwareInfo::GetHardwareInfo(std::string_view key) {
  if (obj_ == nullptr) return {};
  std::string terminated(key);
  return Copy(VeltraneHardwareInformation_get_hardware_info(obj_, terminated.c_str()));
}

int HardwareInfo::GetVersionCode() {
  return obj_ != nullptr ? VeltraneHardwareInformation_get_robot_version_code(obj_) : 0;
}
int HardwareInfo::GetBoardTypeCode() {
  return obj_ != nullptr ? VeltraneHardwareInformation_get_board_type_code(obj_) : 0;
}
int HardwareInfo::GetRobotStatusCode() {
  return obj_ != nullptr ? VeltraneHardwareInformation_get_robot_status_code(obj_) : 0;
}

bool HardwareInfo::WriteUuid(std::string_view uuid) {
  if (obj_ == nullptr) return false;
  std::string terminated(uuid);
  return VeltraneHardwareInformation_writeUuid(obj_, terminated.c_str());
}
bool HardwareInfo::WriteSerial(std::string_view serial) {
  if (obj_ == nullptr) return false;
  std::string terminated(serial);
  return VeltraneHardwareInformation_writeSerial(obj_, terminated.c_str());
}
bool HardwareInfo::WriteStatus(uint16_t status) {
  return obj_ != nullptr && VeltraneHardwareInformation_writeRobotStatus(obj_, status);
}

}  // namespace support
