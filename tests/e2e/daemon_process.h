// DaemonProcess: the sysservd binary run as a child process, inside the robot's fixed paths
// (scripts/with-robot-paths.sh: a mount namespace of its own, /opt a tmpfs, /etc an overlay), with
// its standard output and error captured in a file.
//
// The child runs in a process group of its own; the whole group is killed when the object goes,
// and the daemon is killed with the test program if that ends first (a crash, a kill).
// The script, unshare and the shell exec each other down to the daemon, so pid() is the daemon
// itself, and /proc/<pid>/root shows the files as the daemon sees them inside its namespace.

#ifndef SYSSERVD_TESTS_E2E_DAEMON_PROCESS_H_
#define SYSSERVD_TESTS_E2E_DAEMON_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_files.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

using testing_support::KillGroupAndReap;
using testing_support::Spawn;
using testing_support::WaitEnded;

// Whether this process may make a mount namespace (root, and not forbidden by a container).
inline bool MountNamespaceAllowed() {
  static const bool allowed = [] {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    pid_t pid = Spawn({"unshare", "-m", "--propagation", "private", "/bin/true"}, env, "/dev/null");
    if (pid <= 0) return false;
    std::optional<int> status = WaitEnded(pid, 10s);
    KillGroupAndReap(pid);
    return status == 0;
  }();
  return allowed;
}

class DaemonProcess {
 public:
  struct Options {
    std::string envs_file;       // laid over at the first-choice path
    std::string main_file;       // given with -c
    std::string hardware_store;  // VELTRANE_HARDWARE_STORE
    std::string work_dir;        // holds the output file
    std::string inside_first;    // shell commands run inside the namespace before the daemon
    // When set, the daemon runs as this user and group id (with no supplementary groups and no
    // capabilities), under a limit of `task_limit` processes and threads for that user
    // (RLIMIT_NPROC), as a service's task limit bounds it. The user should own no other process.
    std::optional<uid_t> run_as;
    int task_limit = 0;
  };

  explicit DaemonProcess(const Options& options) : output_(options.work_dir + "/daemon.log") {
    // A daemon started from a systemd service would log to the journal; hiding the journal's
    // socket inside the namespace keeps its lines in the output file.
    std::string prelude =
        "if [ -d /run/systemd/journal ]; then mount -t tmpfs no-journal /run/systemd/journal; fi\n" +
        options.inside_first + "\nexec \"$0\" \"$@\"";
    std::vector<std::string> argv = {SYSSERVD_WITH_ROBOT_PATHS, options.envs_file, "--",
                                     "/bin/sh", "-c", prelude};
    if (options.run_as) {
      // Each execs the next. A change of user clears the parent-death signal: setpriv sets it again.
      const std::string id = std::to_string(*options.run_as);
      argv.insert(argv.end(), {"prlimit", "--nproc=" + std::to_string(options.task_limit), "--",
                               "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               "--inh-caps=-all", "--pdeathsig=keep"});
    }
    argv.insert(argv.end(), {SYSSERVD_BINARY, "-c", options.main_file});

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["VELTRANE_HARDWARE_STORE"] = options.hardware_store;
    env.erase("WITH_ROBOT_PATHS_INSIDE");
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    pid_ = Spawn(argv, entries, output_);
  }

  ~DaemonProcess() { Kill(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Everything the daemon wrote so far.
  std::string Output() const { return testing_support::ReadFile(output_); }

  // True once the daemon has written `text` (false if that takes ten seconds). Wakes on each write.
  bool AwaitOutput(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, output_.c_str(), IN_MODIFY) < 0) {
      if (watch >= 0) close(watch);
      return false;
    }
    bool found;
    while (!(found = Output().find(text) != std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{watch, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char events[4096];
      (void)!read(watch, events, sizeof(events));
    }
    close(watch);
    return found;
  }

  // The exit status once the daemon ends by itself within `timeout` (and on every call after).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return exit_status_;
    exit_status_ = WaitEnded(pid_, timeout);
    if (exit_status_) Kill();
    return exit_status_;
  }

  // A field of /proc/<pid>/status ("Threads", "VmRSS", ...) as a number; -1 once the daemon has
  // gone.
  long StatusField(const std::string& field) const {
    return testing_support::ProcessStatusField(std::to_string(pid_), field);
  }

  // The daemon's open descriptors; -1 once it has gone.
  long Descriptors() const {
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid_) + "/fd", error);
    if (error) return -1;
    return std::distance(fds, std::filesystem::directory_iterator());
  }

  // A file as the daemon sees it, inside its mount namespace.
  std::string PathInside(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }

  // Ends the daemon's whole process group and reaps the daemon.
  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    KillGroupAndReap(pid_);
    reaped_ = true;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_status_;  // once the daemon has ended by itself
};

}  // namespace e2e

#endif  // SYSSERVD_TESTS_E2E_DAEMON_PROCESS_H_
