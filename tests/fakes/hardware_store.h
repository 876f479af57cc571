// HardwareStore: the key=value file behind the stand-in board-identity library (see
// hardware/README.md), for tests that read and write the board's identity through it.
//
// The library finds the file through VELTRANE_HARDWARE_STORE. That variable is set once, while
// the test program starts and before any thread exists, to a file in a directory of its own that
// is removed at exit; tests then only rewrite the file.

#ifndef SYSSERVD_TESTS_FAKES_HARDWARE_STORE_H_
#define SYSSERVD_TESTS_FAKES_HARDWARE_STORE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/test_files.h"

namespace fakes {

class HardwareStore {
 public:
  static HardwareStore& Get() {
    static HardwareStore store;
    return store;
  }

  // Replaces the whole store with `entries`.
  void Reset(const std::map<std::string, std::string>& entries) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& [key, value] : entries) out << key << '=' << value << '\n';
  }

  std::map<std::string, std::string> Read() const { return testing_support::ReadKeyValues(path_); }

  std::optional<std::string> Value(const std::string& key) const {
    auto entries = Read();
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  const std::string& path() const { return path_; }

  ~HardwareStore() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  HardwareStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sysservd-hardware-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    path_ = directory_ + "/identity";
    setenv("VELTRANE_HARDWARE_STORE", path_.c_str(), 1);
  }

  std::string directory_;
  std::string path_;
};

namespace internal {
// Sets the variable during static initialisation, before gRPC or a test starts a thread.
inline const bool kHardwareStoreReady = (HardwareStore::Get(), true);
}  // namespace internal

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_HARDWARE_STORE_H_
