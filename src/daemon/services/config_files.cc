#include "daemon/services/config_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "support/files.h"
#include "support/log.h"

namespace sysservd::config_files {

namespace log = support::log;
using support::Result;
using support::Status;
using support::SystemError;
using support::UniqueFd;

namespace {

// Paths as the walk reports them, in the clean form TargetPath gives: "./x" is "x".
std::string Join(std::string_view directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (directory == "/") return fmt::format("/{}", name);
  return fmt::format("{}/{}", directory, name);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the directory `name` inside `parent` without following a symbolic link; with `create`, a
// missing one is made first (0755) and its parent flushed to disk.
Result<UniqueFd> OpenDirectoryBelow(int parent, const std::string& name, const std::string& path,
                                    bool create) {
  int fd = ::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return SystemError("mkdir", path, errno);
    }
    // Until its parent is on disk a power loss can take the directory, and with it the files that
    // the version file, flushed later, lists as written.
    if (::fsync(parent) != 0) return SystemError("sync", path, errno);
    fd = ::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  }
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    if ((error == ELOOP || error == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return Status::Error(fmt::format("open {}: refusing to follow a symbolic link", path));
    }
    return SystemError("open", path, error);
  }
  return UniqueFd(fd);
}

// The names in a directory, without "." and "..", in ascending byte order.
Result<std::vector<std::string>> ListDirectory(int directory, const std::string& path) {
  // A description of its own, so that listing never moves another reader's position.
  int fd = ::openat(directory, ".", kDirectoryFlags);
  if (fd < 0) return SystemError("open", path, errno);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    return SystemError("open", path, error);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  ::closedir(stream);
  if (error != 0) return SystemError("readdir", path, error);
  std::sort(names.begin(), names.end());
  return names;
}

struct FileWalk {
  VersionFile version_file;
  const std::set<std::string>* keep;

  Status DeleteFilesIn(int directory, const std::string& path) const {
    Result<std::vector<std::string>> names = ListDirectory(directory, path);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names) {
      std::string child = Join(path, name);
      struct stat info {};
      if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return SystemError("lstat", child, errno);
      }
      if (S_ISDIR(info.st_mode)) {
        Result<UniqueFd> sub = OpenDirectoryBelow(directory, name, child, /*create=*/false);
        if (!sub.ok()) return sub.status();
        if (Status walked = DeleteFilesIn(sub->get(), child); !walked.ok()) return walked;
        continue;
      }
      if (version_file.Is(child, info) || keep->count(child) != 0) continue;
      log::Infof("Deleting file: {}\n", child);
      if (::unlinkat(directory, name.c_str(), 0) != 0) return SystemError("remove", child, errno);
    }
    return Status();
  }
};

// Removes the subdirectories of `directory` (whose entries are `names`) that are empty when
// reached, and walks into the others.
Status RemoveEmptyDirectoriesIn(int directory, const std::string& path,
                                const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string child = Join(path, name);
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError("lstat", child, errno);
    }
    if (!S_ISDIR(info.st_mode)) continue;
    Result<UniqueFd> sub = OpenDirectoryBelow(directory, name, child, /*create=*/false);
    if (!sub.ok()) return sub.status();
    Result<std::vector<std::string>> entries = ListDirectory(sub->get(), child);
    if (!entries.ok()) return entries.status();
    if (entries->empty()) {
      log::Infof("Deleting empty fileDir: {}\n", child);
      if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) {
        return SystemError("remove", child, errno);
      }
      continue;
    }
    if (Status walked = RemoveEmptyDirectoriesIn(sub->get(), child, *entries); !walked.ok()) {
      return walked;
    }
  }
  return Status();
}

Result<UniqueFd> OpenRoot(const std::string& root, const std::string& clean_root) {
  int fd = ::open(root.c_str(), kDirectoryFlags);
  if (fd < 0) return SystemError("open", clean_root, errno);
  return UniqueFd(fd);
}

// The elements of a slash-separated path, without the empty and "." ones.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (!element.empty() && element != ".") elements.push_back(element);
  }
  return elements;
}

// The identities of what `path` leads through on its way to its file: each symbolic link met,
// in the directories on the way as at the end, followed as open follows them, and the file itself.
// What cannot be reached ends the list.
std::vector<std::pair<dev_t, ino_t>> PathIdentities(const std::string& path) {
  std::vector<std::pair<dev_t, ino_t>> identities;
  std::deque<std::string> ahead;  // the elements still to go
  for (std::string_view element : PathElements(path)) ahead.emplace_back(element);
  // Where the walk stands; no element of it is a link, so ".." is its parent as the system has it.
  std::string at = path.starts_with('/') ? "/" : ".";
  for (int links = 0; !ahead.empty();) {
    std::string next = Join(at, ahead.front());
    ahead.pop_front();
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      at = std::move(next);
      if (ahead.empty()) identities.emplace_back(info.st_dev, info.st_ino);
      continue;
    }
    identities.emplace_back(info.st_dev, info.st_ino);
    char target[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target || ++links > support::kMaxSymlinks) break;
    std::string_view followed(target, static_cast<size_t>(n));
    std::vector<std::string_view> elements = PathElements(followed);
    ahead.insert(ahead.begin(), elements.begin(), elements.end());
    if (followed.starts_with('/')) at.assign(1, '/');
  }
  return identities;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  for (std::string_view element : PathElements(path)) {
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) clean += '/';
    clean += elements[i];
  }
  return clean.empty() ? "." : clean;
}

Result<std::vector<std::string>> SplitServerName(std::string_view field, std::string_view name,
                                                 bool may_be_empty) {
  auto refuse = [&](std::string_view why) {
    return Status::Error(fmt::format("{} {:?} refused: {}", field, name, why));
  };
  if (name.find('\0') != std::string_view::npos) return refuse("it holds a NUL byte");
  if (!name.empty() && name.front() == '/') return refuse("it is absolute");
  std::vector<std::string> elements;
  for (std::string_view element : PathElements(name)) {
    if (element == "..") return refuse("it has a \"..\" element");
    if (element.size() > NAME_MAX) {
      return refuse(fmt::format("it has an element longer than {} bytes", NAME_MAX));
    }
    elements.emplace_back(element);
  }
  if (elements.empty() && !may_be_empty) return refuse("it is empty");
  return elements;
}

std::string TargetPath(std::string_view root, std::string_view service_name,
                       std::string_view real_config_name) {
  return CleanPath(fmt::format("{}/{}/{}", root, service_name, real_config_name));
}

Status WriteFileBelow(const std::string& root, const std::vector<std::string>& subdirectory,
                      const std::vector<std::string>& name, std::string_view content) {
  if (name.empty()) return Status::Error("no file name");
  std::string path = CleanPath(root);
  Result<UniqueFd> directory = OpenRoot(root, path);
  if (!directory.ok()) return directory.status();
  auto descend = [&](const std::string& element, bool create) -> Status {
    path = Join(path, element);
    Result<UniqueFd> next = OpenDirectoryBelow(directory->get(), element, path, create);
    if (!next.ok()) return next.status();
    *directory = std::move(*next);
    return Status();
  };
  for (const std::string& element : subdirectory) {
    if (Status opened = descend(element, /*create=*/true); !opened.ok()) return opened;
  }
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (Status opened = descend(name[i], /*create=*/false); !opened.ok()) return opened;
  }
  return support::ReplaceFileAt(directory->get(), name.back(), Join(path, name.back()), content, 0666);
}

// Also recognised by identity, in case the two paths are spelled differently (relative and
// absolute, or through a link). A version file behind links is written through them, so the links
// on the way and the file they lead to are the version file too.
VersionFile::VersionFile(const std::string& path)
    : clean_path_(CleanPath(path)), identities_(PathIdentities(path)) {}

bool VersionFile::Is(const std::string& clean_path, const struct stat& info) const {
  return clean_path == clean_path_ ||
         std::find(identities_.begin(), identities_.end(),
                   std::make_pair(info.st_dev, info.st_ino)) != identities_.end();
}

bool VersionFile::IsAt(const std::string& clean_path) const {
  struct stat info {};
  if (::lstat(clean_path.c_str(), &info) != 0) return clean_path == clean_path_;
  return Is(clean_path, info);
}

Status DeleteUnmatchedFiles(const std::string& root, const std::string& version_file,
                            const std::set<std::string>& keep) {
  const std::string clean_root = CleanPath(root);
  FileWalk walk{VersionFile(version_file), &keep};

  Result<UniqueFd> directory = OpenRoot(root, clean_root);
  if (!directory.ok()) return directory.status();
  if (Status deleted = walk.DeleteFilesIn(directory->get(), clean_root); !deleted.ok()) {
    return deleted;
  }
  Result<std::vector<std::string>> names = ListDirectory(directory->get(), clean_root);
  if (!names.ok()) return names.status();
  return RemoveEmptyDirectoriesIn(directory->get(), clean_root, *names);
}

}  // namespace sysservd::config_files
