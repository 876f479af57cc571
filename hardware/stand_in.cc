// File-backed stand-in for the board-identity library. See README.md for the store's format.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

// The store's entries; a store that does not exist is empty. Nothing when it exists but cannot
// be read.
std::optional<Store> ReadStore(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<Store>(Store()) : std::nullopt;
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  Store store;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    store[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return store;
}

// Readers see an unreadable store as empty.
Store ReadStore() { return ReadStore(StorePath()).value_or(Store()); }

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the store atomically, keeping its permissions (0644 for a new store), with the new
// content on disk before it takes the old one's place.
bool WriteStore(const std::string& path, const Store& store) {
  mode_t mode = 0644;
  struct stat old;
  if (stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  for (const auto& [key, value] : store) content += key + '=' + value + '\n';
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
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

// Sets one key, unless the store cannot be read or says writes fail.
bool Update(const std::string& path, const std::string& key, const std::string& value) {
  std::optional<Store> store = ReadStore(path);
  if (!store) return false;
  auto fails = store->find("write_fails");
  if (fails != store->end() && fails->second == "1") return false;
  (*store)[key] = value;
  return WriteStore(path, *store);
}

// Writers hold an exclusive lock on a file beside the store from reading it to replacing it, so
// that writers at the same time, in this process or another, each keep the others' changes.
bool Write(const std::string& key, const std::string& value) {
  std::string path = StorePath();
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  int locked;
  while ((locked = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
  }
  bool ok = locked == 0 && Update(path, key, value);
  close(lock);  // releases the lock
  return ok;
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
