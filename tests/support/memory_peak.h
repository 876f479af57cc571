// The peak of this process's resident memory, started again from what is resident now: what a
// test's work made the process hold at its most, whatever it gave back afterwards.

#ifndef SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_
#define SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long ProcessStatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Measures how far the resident memory rises above what it is at construction.
class MemoryPeak {
 public:
  // Starts the peak (VmHWM) again from the resident memory (Linux 4.0 and later).
  MemoryPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = ProcessStatusKiB("VmRSS");
  }

  // How far the peak has risen above the start, in KiB.
  long RiseKiB() const { return ProcessStatusKiB("VmHWM") - start_kib_; }

 private:
  long start_kib_ = 0;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_MEMORY_PEAK_H_
