// LogCapture: the process log's text lines, caught in a file while the capture lives, for tests
// that check what was logged.

#ifndef SYSSERVD_TESTS_SUPPORT_LOG_CAPTURE_H_
#define SYSSERVD_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

// Sends everything written to standard error (the process log's text lines) to a file while it
// lives, so a test can read the log and wait for lines. Captures nest: the innermost gets the
// lines. Not copyable.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/sysservd-log-XXXXXX";
    file_fd_ = ::mkstemp(path);
    path_ = path;
    saved_fd_ = ::dup(2);
    ::dup2(file_fd_, 2);
  }
  ~LogCapture() {
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    ::close(file_fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string text;
    int fd = ::open(path_.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }

  // Occurrences of `needle` in the log so far.
  int Count(const std::string& needle) const {
    std::string text = Text();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
    return count;
  }

  // True once `needle` has appeared `times` times, within `timeout`.
  bool WaitFor(const std::string& needle, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string path_;
  int file_fd_ = -1;
  int saved_fd_ = -1;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_LOG_CAPTURE_H_
