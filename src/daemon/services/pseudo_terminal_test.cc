#include "daemon/services/pseudo_terminal.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/budget.h"
#include "support/child_process.h"
#include "support/test_files.h"

namespace sysservd {
namespace {

// The soft open-file limit the process starts with in these tests; the daemon raises its own.
constexpr rlim_t kStartingLimit = 256;
// Descriptors a launcher left open, one of them past the limit the process started with.
constexpr int kInherited[] = {7, 9, 10, 251, 300};

// What the program started on a terminal runs with, as the system shows it from outside: "fds
// 0 1 2 limit 256" for a program that holds its terminal alone under a soft limit of 256.
std::string WhatTheProgramHolds() {
  auto terminal = PseudoTerminal::Start(
      Command{"/bin/sh", {"sh", "-c", "echo $$; exec sleep 60"}, {"PATH=/usr/bin:/bin"}, 1},
      std::nullopt, std::make_shared<ChildReaper>(), support::UnlimitedBudgets());
  if (!terminal.ok()) return "not started: " + terminal.status().message();
  std::string output;
  char buffer[64];
  while (output.find('\n') == std::string::npos) {
    support::Result<size_t> n = (*terminal)->Read(buffer, sizeof buffer, -1);
    if (!n.ok()) return "no pid: " + n.status().message();
    output.append(buffer, *n);
  }
  const pid_t pid = std::stoi(output);
  // The shell execs sleep, which holds what the shell was started with.
  if (!testing_support::AwaitAsleep(pid)) return "sleep never slept";
  const std::string held = testing_support::DescriptorsAndLimitOf(pid);
  (*terminal)->Close();  // hangs the terminal up, which ends sleep
  return held;
}

// A process that started under a soft open-file limit of kStartingLimit, with kInherited open, and
// then raised its limit as the daemon does.
class PseudoTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= kStartingLimit) GTEST_SKIP() << "no hard open-file limit to raise to";
    files.rlim_cur = kStartingLimit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_EQ(support::StartingOpenFileLimit(), kStartingLimit);
    support::RaiseAndReadLimits();
    for (int fd : kInherited) {
      int opened = open("/dev/null", O_RDONLY);  // not close-on-exec, as a launcher's may be
      ASSERT_EQ(dup2(opened, fd), fd) << std::strerror(errno);
      close(opened);
    }
  }
  void TearDown() override {
    for (int fd : kInherited) close(fd);
  }
};

// A login starts clean: with its terminal alone, whatever the daemon holds or was started with,
// and under the open-file limit the daemon started with, not the one it raised for itself.
TEST_F(PseudoTerminalTest, TheProgramHoldsItsTerminalAloneUnderTheStartingLimit) {
  EXPECT_EQ(WhatTheProgramHolds(), "fds 0 1 2 limit 256");
}

// The same where the kernel has no close_range (before Linux 5.9): here a seccomp filter makes it
// fail as such a kernel does, in a child process of the test's own.
TEST_F(PseudoTerminalTest, TheProgramHoldsItsTerminalAloneWithoutCloseRange) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    std::string held = "no seccomp filter";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
      held = syscall(__NR_close_range, 1000, 1000, 0) == -1 && errno == ENOSYS
                 ? WhatTheProgramHolds()
                 : "close_range still works";
    }
    (void)!write(report[1], held.data(), held.size());
    _exit(0);
  }
  close(report[1]);
  std::string held;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) held.append(buffer, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(held, "fds 0 1 2 limit 256");
}

}  // namespace
}  // namespace sysservd
