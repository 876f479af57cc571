// Small file helpers for tests: a private temporary directory, removed with the object, and
// readers of whole files, of a process's status among them.

#ifndef SYSSERVD_TESTS_SUPPORT_TEST_FILES_H_
#define SYSSERVD_TESTS_SUPPORT_TEST_FILES_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sysservd-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` to `name` (creating parent directories) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The key=value lines of a file (the board-identity store's format); later lines win.
inline std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

// A field of /proc/<process>/status as a number ("Threads"; "VmRSS" and "VmHWM" in KiB), of
// `process` a process id or "self"; -1 when it cannot be read (once the process has gone).
inline long ProcessStatusField(const std::string& process, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + process + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_TEST_FILES_H_
