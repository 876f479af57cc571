// The peak of this process's resident memory, started again from what is resident now: what a
// test's work made the process hold at its most, whatever it gave back afterwards.

#ifndef SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_
#define SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_

#include <fstream>

#include "support/test_files.h"

namespace testing_support {

// Measures how far the resident memory rises above what it is at construction.
class MemoryPeak {
 public:
  // Starts the peak (VmHWM) again from the resident memory (Linux 4.0 and later).
  MemoryPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = ProcessStatusField("self", "VmRSS");
  }

  // How far the peak has risen above the start, in KiB.
  long RiseKiB() const { return ProcessStatusField("self", "VmHWM") - start_kib_; }

 private:
  long start_kib_ = 0;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_
