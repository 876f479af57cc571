#include "daemon/services/config_files.h"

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
using support::JoinPath;
using support::ListDirectory;
using support::Result;
using support::Status;
using support::SystemError;
using support::UniqueFd;

namespace {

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

// The most directories below the root that a walk holds open at once (besides the root and the
// one it lists). A tree of any depth is walked within them; one no deeper is never opened twice.
// Deeper, a directory the walk comes back to with names left to walk is opened again from the root
// down: a run that removed a file at each of 2,000 levels took 2 s on a development machine.
constexpr size_t kHeldDirectories = 8;

// The directories from a walk's root down to the one it is in, each with the names it listed and
// how far the walk has come through them. Each is opened from its parent without following a
// symbolic link, so the walk never leaves the root through one, and a name is always looked up,
// opened or removed in the directory that was listed. Only the root and the kHeldDirectories
// deepest others are held open; one that was let go is opened again once the walk is back in it,
// from the root down, one directory at a time and never through a link, and must be the very
// directory it was (device and inode): one swapped for another meanwhile ends the walk.
class DirectoryStack {
 public:
  // Begins at the root, which `root` holds open for as long as the stack lives and `names` lists.
  DirectoryStack(int root, std::string path, std::vector<std::string> names)
      : root_(root), path_(std::move(path)) {
    Push(root, {}, std::move(names));
  }

  // An entry the walk has reached.
  struct Entry {
    int directory;     // the directory it is in, open
    std::string name;  // in that directory
    std::string path;  // cleaned
    struct stat info;  // as lstat gives it
  };

  // Moves to the next entry: the next name of the directory the walk is in, or of the first
  // directory above with names left (opened again if it was let go). False past the last.
  // Errors: those of opening a directory again, "lstat <path>: ...".
  Result<bool> Next(Entry& entry) {
    while (!frames_.empty() && frames_.back().next == frames_.back().names.size()) Leave();
    if (frames_.empty()) return false;
    Frame& top = frames_.back();
    if (frames_.size() > 1 && !top.fd.valid()) {
      if (Status opened = Reopen(frames_.size() - 1); !opened.ok()) return opened;
    }
    entry.directory = Fd(frames_.size() - 1);
    entry.name = top.names[top.next++];
    entry.path = JoinPath(path_, entry.name);
    if (::fstatat(entry.directory, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError("lstat", entry.path, errno);
    }
    return true;
  }

  // Goes down into `name` of the directory the walk is in, which `fd` holds and `names` lists.
  void Enter(const std::string& name, UniqueFd fd, std::vector<std::string> names) {
    path_ = JoinPath(path_, name);
    const int held = fd.get();
    Push(held, name, std::move(names));
    frames_.back().fd = std::move(fd);
    // Let go of the shallowest directory held below the root.
    if (frames_.size() - first_held_ > kHeldDirectories) frames_[first_held_++].fd.Reset();
  }

 private:
  // Goes back up to the parent; past the root the stack is empty.
  void Leave() {
    frames_.pop_back();
    if (frames_.empty()) return;
    path_.resize(frames_.back().path_size);
    first_held_ = std::min(first_held_, frames_.size());
  }

  struct Frame {
    std::string name;                // in its parent; empty for the root
    size_t path_size;                // the length of its path, which begins path_
    dev_t device;                    // its identity when first opened
    ino_t inode;
    UniqueFd fd;                     // empty while let go, and for the root (root_)
    std::vector<std::string> names;  // its entries, in ascending byte order
    size_t next = 0;                 // the first of `names` not yet walked
  };

  void Push(int fd, std::string name, std::vector<std::string> names) {
    struct stat info {};
    // A descriptor that fstat refuses cannot be one; the identity then matches nothing.
    if (::fstat(fd, &info) != 0) info.st_ino = 0;
    frames_.push_back(Frame{std::move(name), path_.size(), info.st_dev, info.st_ino, UniqueFd(),
                            std::move(names)});
  }

  int Fd(size_t frame) const { return frame == 0 ? root_ : frames_[frame].fd.get(); }

  // Opens the directories below the root down to `top` again, keeping the deepest
  // kHeldDirectories of them open.
  Status Reopen(size_t top) {
    const size_t keep_from = std::max<size_t>(1, top + 1 - std::min(top, kHeldDirectories));
    for (size_t i = 1; i <= top; ++i) {
      Frame& frame = frames_[i];
      if (!frame.fd.valid()) {
        const std::string path = path_.substr(0, frame.path_size);
        Result<UniqueFd> opened = OpenDirectoryBelow(Fd(i - 1), frame.name, path, /*create=*/false);
        if (!opened.ok()) return opened.status();
        struct stat info {};
        if (::fstat(opened->get(), &info) != 0) return SystemError("open", path, errno);
        if (info.st_dev != frame.device || info.st_ino != frame.inode) {
          return Status::Error(
              fmt::format("open {}: another directory took its place during the walk", path));
        }
        frame.fd = std::move(*opened);
      }
      if (i - 1 >= 1 && i - 1 < keep_from) frames_[i - 1].fd.Reset();
    }
    first_held_ = keep_from;
    return Status();
  }

  const int root_;
  std::vector<Frame> frames_;
  std::string path_;        // of the directory the walk is in
  size_t first_held_ = 1;   // the frames below the root from here on are held open
};

// The directory `name` of `directory` (whose path is `path`), opened and listed for the walk to
// enter.
Result<std::pair<UniqueFd, std::vector<std::string>>> OpenToWalk(int directory,
                                                                 const std::string& name,
                                                                 const std::string& path) {
  Result<UniqueFd> sub = OpenDirectoryBelow(directory, name, path, /*create=*/false);
  if (!sub.ok()) return sub.status();
  Result<std::vector<std::string>> names = ListDirectory(sub->get(), path);
  if (!names.ok()) return names.status();
  return std::pair{std::move(*sub), std::move(*names)};
}

// Removes every non-directory below the stack's root whose path is not in `keep` and is not the
// version file, parents before children.
Status DeleteFiles(DirectoryStack& stack, const VersionFile& version_file,
                   const std::set<std::string>& keep) {
  for (DirectoryStack::Entry entry;;) {
    Result<bool> next = stack.Next(entry);
    if (!next.ok()) return next.status();
    if (!*next) return Status();
    if (S_ISDIR(entry.info.st_mode)) {
      auto sub = OpenToWalk(entry.directory, entry.name, entry.path);
      if (!sub.ok()) return sub.status();
      stack.Enter(entry.name, std::move(sub->first), std::move(sub->second));
      continue;
    }
    if (version_file.Is(entry.path, entry.info) || keep.count(entry.path) != 0) continue;
    log::Infof("Deleting file: {}\n", entry.path);
    if (::unlinkat(entry.directory, entry.name.c_str(), 0) != 0) {
      return SystemError("remove", entry.path, errno);
    }
  }
}

// Removes the directories below the stack's root that are empty when reached, and walks into the
// others.
Status RemoveEmptyDirectories(DirectoryStack& stack) {
  for (DirectoryStack::Entry entry;;) {
    Result<bool> next = stack.Next(entry);
    if (!next.ok()) return next.status();
    if (!*next) return Status();
    if (!S_ISDIR(entry.info.st_mode)) continue;
    auto sub = OpenToWalk(entry.directory, entry.name, entry.path);
    if (!sub.ok()) return sub.status();
    if (sub->second.empty()) {
      log::Infof("Deleting empty fileDir: {}\n", entry.path);
      if (::unlinkat(entry.directory, entry.name.c_str(), AT_REMOVEDIR) != 0) {
        return SystemError("remove", entry.path, errno);
      }
      continue;
    }
    stack.Enter(entry.name, std::move(sub->first), std::move(sub->second));
  }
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
    std::string next = JoinPath(at, ahead.front());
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
    path = JoinPath(path, element);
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
  return support::ReplaceFileAt(directory->get(), name.back(), JoinPath(path, name.back()), content,
                                0666);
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
  Result<UniqueFd> directory = OpenRoot(root, clean_root);
  if (!directory.ok()) return directory.status();
  // The second walk lists the root again, once the first has removed what it removes.
  for (bool files : {true, false}) {
    Result<std::vector<std::string>> names = ListDirectory(directory->get(), clean_root);
    if (!names.ok()) return names.status();
    DirectoryStack stack(directory->get(), clean_root, std::move(*names));
    Status walked = files ? DeleteFiles(stack, VersionFile(version_file), keep)
                          : RemoveEmptyDirectories(stack);
    if (!walked.ok()) return walked;
  }
  return Status();
}

}  // namespace sysservd::config_files
