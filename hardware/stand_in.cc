// File-backed stand-in for the board-identity library. See README.md for the store's format.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "veltrane_hardware.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

struct VeltraneHardwareInformation {
  // Texts handed out through this handle; they stay valid until it is destroyed.
  std::vector<std::unique_ptr<char[]>> texts;
};

namespace {

using Store = std::map<std::string, std::string>;

std::string StorePath() {
  const char* path = std::getenv("VELTRANE_HARDWARE_STORE");
  return path != nullptr && *path != '\0' ? path : "/var/lib/veltrane-hardware/identity";
}

Store ReadStore() {
  Store store;
  std::ifstream in(StorePath());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    store[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return store;
}

bool WriteStore(const Store& store) {
  std::string path = StorePath();
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  std::string content;
  for (const auto& [key, value] : store) content += key + '=' + value + '\n';
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

char* Text(VeltraneHardwareInformation* info, const std::string& key) {
  Store store = ReadStore();
  auto it = store.find(key);
  if (it == store.end()) return nullptr;
  auto copy = std::make_unique<char[]>(it->second.size() + 1);
  std::memcpy(copy.get(), it->second.c_str(), it->second.size() + 1);
  char* text = copy.get();
  info->texts.push_back(std::move(copy));
  return text;
}

int Code(const std::string& key) {
  Store store = ReadStore();
  auto it = store.find(key);
  return it == store.end() ? 0 : std::atoi(it->second.c_str());
}

bool Write(const std::string& key, const std::string& value) {
  Store store = ReadStore();
  if (store["write_fails"] == "1") return false;
  store[key] = value;
  return WriteStore(store);
}

}  // namespace

EXPORT VeltraneHardwareInformation* VeltraneHardwareInformation_create(void) {
  return new VeltraneHardwareInformation();
}

EXPORT void VeltraneHardwareInformation_destroy(VeltraneHardwareInformation* info) { delete info; }

EXPORT char* VeltraneHardwareInformation_get_uuid(VeltraneHardwareInformation* info) {
  return Text(info, "uuid");
}
EXPORT char* VeltraneHardwareInformation_get_hw_uuid(VeltraneHardwareInformation* info) {
  return Text(info, "hw_uuid");
}
EXPORT char* VeltraneHardwareInformation_get_robot_sn(VeltraneHardwareInformation* info) {
  return Text(info, "robot_sn");
}
EXPORT char* VeltraneHardwareInformation_get_machine_id(VeltraneHardwareInformation* info) {
  return Text(info, "machine_id");
}
EXPORT char* VeltraneHardwareInformation_get_cpu_serial_number(VeltraneHardwareInformation* info) {
  return Text(info, "cpu_serial_number");
}
EXPORT char* VeltraneHardwareInformation_get_robot_version(VeltraneHardwareInformation* info) {
  return Text(info, "robot_version");
}
EXPORT char* VeltraneHardwareInformation_get_board_type(VeltraneHardwareInformation* info) {
  return Text(info, "board_type");
}
EXPORT char* VeltraneHardwareInformation_get_robot_status(VeltraneHardwareInformation* info) {
  return Text(info, "robot_status");
}
EXPORT char* VeltraneHardwareInformation_get_hardware_info(VeltraneHardwareInformation* info,
                                                           const char* key) {
  return Text(info, std::string("hw.") + (key != nullptr ? key : ""));
}

EXPORT int VeltraneHardwareInformation_get_robot_version_code(VeltraneHardwareInformation*) {
  return Code("robot_version_code");
}
EXPORT int VeltraneHardwareInformation_get_board_type_code(VeltraneHardwareInformation*) {
  return Code("board_type_code");
}
EXPORT int VeltraneHardwareInformation_get_robot_status_code(VeltraneHardwareInformation*) {
  return Code("robot_status_code");
}

EXPORT bool VeltraneHardwareInformation_writeUuid(VeltraneHardwareInformation*, const char* uuid) {
  return uuid != nullptr && Write("uuid", uuid);
}
EXPORT bool VeltraneHardwareInformation_writeSerial(VeltraneHardwareInformation*,
                                                    const char* serial) {
  return serial != nullptr && Write("robot_sn", serial);
}
EXPORT bool VeltraneHardwareInformation_writeRobotStatus(VeltraneHardwareInformation*,
                                                         unsigned short status) {
  return Write("robot_status_code", std::to_string(status));
}
