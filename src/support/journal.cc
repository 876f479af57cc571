#include "support/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <systemd/sd-journal.h>

namespace support::log {

int JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic: return 0;
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug: return 7;
    case Level::kTrace: break;
  }
  return -1;
}

std::string JournalKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      key.push_back(static_cast<char>(c));
    } else if (c >= 'a' && c <= 'z') {
      key.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      key.push_back('_');
    }
    // A non-ASCII character counts once, however many UTF-8 bytes it takes.
    size_t width = 1;
    if (c >= 0xC0) width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    i += 1;
    for (size_t k = 1; k < width && i < name.size() &&
                       (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
         ++k) {
      ++i;
    }
  }
  if (!key.empty() && key.front() == '_') key.erase(0, 1);
  return key;
}

bool JournalAvailable(const std::string& socket_path) {
  sockaddr_un address{};
  if (socket_path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

Status SendToJournal(const Entry& entry, int priority) {
  std::vector<std::string> lines;
  lines.reserve(entry.fields.size() + 2);
  lines.push_back("MESSAGE=" + entry.message);
  if (priority >= 0) lines.push_back("PRIORITY=" + std::to_string(priority));
  for (const auto& [key, value] : entry.fields) lines.push_back(key + "=" + value);
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  for (std::string& line : lines) parts.push_back(iovec{line.data(), line.size()});
  int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (result < 0) return Status::Error(std::string("journal send: ") + std::strerror(-result));
  return Status();
}

std::vector<Level> JournalHook::Levels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

Status JournalHook::Fire(const Entry& entry) const {
  Entry renamed{entry.level, entry.message, {}};
  renamed.fields.reserve(entry.fields.size());
  for (const auto& [key, value] : entry.fields) renamed.fields.emplace_back(JournalKey(key), value);
  return send_(renamed, JournalPriority(entry.level));
}

}  // namespace support::log
