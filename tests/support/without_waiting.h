// A check that work on a fifo never waits in the open for the fifo's other end, which a reader or
// a writer of a file named by someone else must not do.

#ifndef SYSSERVD_TESTS_SUPPORT_WITHOUT_WAITING_H_
#define SYSSERVD_TESTS_SUPPORT_WITHOUT_WAITING_H_

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace testing_support {

// Gives what `work` returns. Work that has not returned after a minute waits in an open of the
// fifo `fifo` for its other end: that is a failure, and the fifo is opened at both ends to let the
// work go on (the end for writing is closed at once, so that a reader then finds the end of the
// data, and the end for reading once the work is done, so that a writer can write).
template <typename Work>
auto WithoutWaitingOn(const std::string& fifo, Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "waited in the open of " << fifo << " for its other end";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  auto result = done.get();
  if (reader >= 0) ::close(reader);
  return result;
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_WITHOUT_WAITING_H_
