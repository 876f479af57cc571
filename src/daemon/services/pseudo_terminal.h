// PseudoTerminal: a program running on a new pseudo-terminal, seen from the master side: its
// output can be read, input written, the window resized, and the terminal hung up.

#ifndef SYSSERVD_DAEMON_SERVICES_PSEUDO_TERMINAL_H_
#define SYSSERVD_DAEMON_SERVICES_PSEUDO_TERMINAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/child_reaper.h"
#include "support/budget.h"
#include "support/status.h"

namespace sysservd {

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

// A program to start: the file to execute, its arguments (the program name first) and its whole
// environment ("NAME=value" entries). Passed to the program as they are, with no shell between.
struct Command {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // The processes the program keeps running (itself, and what it starts and waits for): counted
  // as tasks until it has exited and been collected.
  int64_t tasks = 1;
};

// Where a shell would find the program `name`: a name with a slash as it is; otherwise the first
// executable regular file of that name in the directories of `search_path` (colon-separated).
// Relative directories (and empty entries, which mean the current one) are not searched, so the
// daemon's working directory never decides what runs. None found:
// exec: "<name>": executable file not found in $PATH
support::Result<std::string> LookPath(const std::string& name, std::string_view search_path);

// Thread-safe: Read, Write, Resize and Close may run at once from different threads. Shared by
// whoever uses it (held by shared_ptr); not copyable.
//
// The master is opened close-on-exec and non-blocking, so no other program started by this process
// inherits it, and every wait in Read and Write can be ended by Close or by the caller's stop
// descriptor instead of hanging in the kernel.
class PseudoTerminal {
 public:
  // Opens a new master ("/dev/ptmx") and its slave, sets the window size when given, and starts
  // `command` as the leader of a new session with the slave as its controlling terminal and
  // standard input, output and error, and no other descriptor (not even one the daemon was started
  // with), under the soft open-file limit the daemon started with (support::StartingOpenFileLimit).
  // The child is handed to `reaper`.
  //
  // What it costs is taken from `budgets` first: the descriptors (support::kTerminalSession, held
  // by the terminal until it is destroyed, and support::kTerminalStarting besides while it starts)
  // and the command's tasks (held until the program has been collected). Fails with
  // code 8 when either budget, or the system, has too few left ("terminal session: no descriptors
  // left (...)", "open /dev/ptmx: too many open files", "no thread left for the child reaper"), and
  // otherwise with the step's error: "fork/exec <path>: ..." and so on. A failed start leaves no
  // child behind.
  static support::Result<std::shared_ptr<PseudoTerminal>> Start(
      const Command& command, std::optional<WindowSize> size, std::shared_ptr<ChildReaper> reaper,
      const support::Budgets& budgets);

  // Hangs up, as Close does.
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Waits until the program has output, then reads up to `size` bytes of it. Gives 0, having read
  // nothing, when `stop_fd` (any descriptor; -1 for none) becomes readable first: output is then
  // left in the terminal for whoever reads next. Errors: "read /dev/ptmx: input/output error" once
  // the program has gone and its output is drained, ReadAfterClose() after Close.
  support::Result<size_t> Read(char* buffer, size_t size, int stop_fd);
  // Writes all of `data`, waiting for room as needed. Stops early with code kCancelled ("write
  // stopped") when `stop_fd` becomes readable. Errors as Read's, with "write". How many bytes of
  // `data` the terminal took goes to `*written` when given, however the call ends.
  support::Status Write(std::string_view data, int stop_fd, size_t* written = nullptr);
  // Writes what the terminal takes of `data` at once, without waiting for room: how many bytes it
  // took. Errors as Write's.
  support::Result<size_t> WriteNow(std::string_view data);
  // Sets the window size.
  support::Status Resize(WindowSize size);

  // Releases the master, at once or as soon as a Read or Write in progress returns (they return
  // promptly). When no other copy of it is open, that hangs the terminal up, which ends the program.
  // Idempotent.
  void Close();
  bool closed() const;
  // What Read gives once the terminal has been closed: "read /dev/ptmx: file already closed".
  static support::Status ReadAfterClose();

 private:
  PseudoTerminal(int master, int hangup_fd, std::shared_ptr<ChildReaper> reaper,
                 support::Budget::Share descriptors);

  // Takes the master for one operation; -1 once closed. Every successful Acquire is paired with a
  // Release.
  int Acquire();
  void Release();
  // Acquires the master and waits until it is ready for `events` (poll flags), `stop_fd` becomes
  // readable (kStopped) or the terminal closes (the error of `op`). On kReady the caller holds
  // the master in `*master` and releases it when done; otherwise it is released already.
  enum class Wait { kReady, kStopped };
  // Write's loop: takes off the front of `data` what it writes.
  support::Status WriteAll(std::string_view& data, int stop_fd);
  support::Result<Wait> AcquireWhenReady(short events, int stop_fd, std::string_view op, int* master);

  const int hangup_fd_;                    // eventfd, readable once Close has run
  const std::shared_ptr<ChildReaper> reaper_;
  const support::Budget::Share descriptors_;  // of master_ and hangup_fd_, given back last
  mutable std::mutex mu_;
  int master_;                             // -1 once released
  int users_ = 0;                          // operations holding master_
  bool closed_ = false;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_PSEUDO_TERMINAL_H_
