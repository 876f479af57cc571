// Child processes for tests: programs started in a process group of their own that dies with the
// test program, however that ends.

#ifndef SYSSERVD_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SYSSERVD_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace testing_support {

using namespace std::chrono_literals;

// `name` as exec finds it: through PATH unless it has a slash.
inline std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Spawns `argv` in a new process group with the given environment and output file; -1 on failure.
// The child gets SIGKILL when the thread that spawned it ends (for the tests, the main thread, so
// when the test program ends in any way, a crash included). That holds through every exec down
// to the program that stays, as long as none of them is set-user-ID or forks the rest off.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& output) {
  // All the child needs is made before fork; after it, the child keeps to async-signal-safe calls.
  std::string program = FindProgram(argv[0]);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The child writes its errno here when it fails before or in exec; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    auto fail = [&](int error) {
      (void)!write(report[1], &error, sizeof(error));
      _exit(127);
    };
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != parent) fail(ESRCH);  // the parent ended before the signal was set up
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) fail(errno);
    execve(program.c_str(), args.data(), envp.data());
    fail(errno);
  }
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return -1;
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got != 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Waits up to `timeout` for `pid` to end, without reaping it (its process group stays reserved
// while it is a zombie). Gives its exit status (-signal when killed by one).
inline std::optional<int> WaitEnded(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == pid) return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Kills the process group led by `pid`, then reaps `pid`.
inline void KillGroupAndReap(pid_t pid) {
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to ten seconds until `pid` sleeps in clock_nanosleep, as sleep(1) does once it has
// started: what it holds then is what it was started with, not what its start-up (the dynamic
// loader opening libraries) holds for a moment.
inline bool AwaitAsleep(pid_t pid) {
  const std::string sleeping = std::to_string(SYS_clock_nanosleep) + " ";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ReadFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(sleeping)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the process `pid` was started with, as /proc shows it: "fds 0 1 2 limit 1024" for one that
// holds descriptors 0 to 2 under a soft open-file limit of 1024.
inline std::string DescriptorsAndLimitOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<int> fds;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    fds.insert(std::stoi(fd.path().filename().string()));
  }
  std::string held = "fds";
  for (int fd : fds) held += " " + std::to_string(fd);
  std::istringstream limits(ReadFile(proc + "/limits"));
  const std::string open_files = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(open_files)) continue;
    std::string soft;
    std::istringstream(line.substr(open_files.size())) >> soft;
    held += " limit " + soft;
  }
  return held;
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_CHILD_PROCESS_H_
