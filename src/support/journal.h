// The systemd-journal side of the logger: the hook that turns an entry into a journal entry.

#ifndef SYSSERVD_SUPPORT_JOURNAL_H_
#define SYSSERVD_SUPPORT_JOURNAL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/status.h"

namespace support::log {

// Syslog priority of a level: panic 0, fatal 2, error 3, warning 4, info 6, debug 7; trace has
// none and gives -1.
int JournalPriority(Level level);

// A field name as the journal accepts it: A-Z, 0-9 and _ kept, a-z raised, anything else (each
// non-ASCII character included) made "_", then one leading "_" dropped ("_pid" gives "PID").
std::string JournalKey(std::string_view name);

// Whether the journal's socket accepts a datagram connection.
bool JournalAvailable(const std::string& socket_path);

// Sends one entry to the journal through libsystemd: MESSAGE, PRIORITY and the entry's fields.
Status SendToJournal(const Entry& entry, int priority);

// Forwards every entry that passes the logger's level to a journal sender.
class JournalHook {
 public:
  using Sender = std::function<Status(const Entry& entry, int priority)>;
  explicit JournalHook(Sender send) : send_(std::move(send)) {}

  // All seven levels, panic to trace.
  static std::vector<Level> Levels();
  // Sends `entry` with its fields renamed by JournalKey; returns the sender's error.
  Status Fire(const Entry& entry) const;

 private:
  Sender send_;
};

}  // namespace support::log

#endif  // SYSSERVD_SUPPORT_JOURNAL_H_
