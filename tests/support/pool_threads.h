// The threads of this process that wait in the pool (support/threads.h), seen as the system names
// them: what a test checks a later call against to see that it started no thread.

#ifndef SYSSERVD_TESTS_SUPPORT_POOL_THREADS_H_
#define SYSSERVD_TESTS_SUPPORT_POOL_THREADS_H_

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/threads.h"

namespace testing_support {

// The ids of the threads named support::kIdleThreadName now.
inline std::set<pid_t> ThreadsWaitingInThePool() {
  std::set<pid_t> waiting;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    if (std::getline(std::ifstream(task.path() / "comm"), name) && name == support::kIdleThreadName) {
      waiting.insert(std::stoi(task.path().filename()));
    }
  }
  return waiting;
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_POOL_THREADS_H_
