// A full descriptor table, for checks of what happens when the process has no descriptor left.

#ifndef SYSSERVD_TESTS_SUPPORT_FULL_DESCRIPTOR_TABLE_H_
#define SYSSERVD_TESTS_SUPPORT_FULL_DESCRIPTOR_TABLE_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Fills this process's descriptor table while it lives (the open-file limit lowered to what is
// open now and a little more, so that filling it is quick) and gives it back when it goes.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    limited_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~FullDescriptorTable() {
    Free();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // Whether the limit was lowered and the table filled.
  bool full() const { return limited_; }

  // Gives one descriptor back, for the caller to take.
  void FreeOne() {
    ::close(held_.back());
    held_.pop_back();
  }
  void Free() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  rlimit saved_{};
  bool limited_ = false;
  std::vector<int> held_;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_FULL_DESCRIPTOR_TABLE_H_
