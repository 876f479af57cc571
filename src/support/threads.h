// Detached threads that do not take the process down when the system has none left to give.

#ifndef SYSSERVD_SUPPORT_THREADS_H_
#define SYSSERVD_SUPPORT_THREADS_H_

#include <system_error>
#include <thread>

namespace support {

// Runs a copy of `work` on a detached thread of its own. False, with nothing run, when the system
// refuses another thread (the caller still has `work` to run some other way).
template <typename Work>
bool RunDetached(const Work& work) {
  try {
    std::thread(work).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace support

#endif  // SYSSERVD_SUPPORT_THREADS_H_
