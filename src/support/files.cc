#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/uuid.h"

namespace support {

Status SystemError(std::string_view op, std::string_view path, int error) {
  return Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(error)));
}

Code SystemErrorCode(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EAGAIN: case ENOSPC:
      return Code::kResourceExhausted;
    default:
      return Code::kUnknown;
  }
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::Close() { return ::close(std::exchange(fd_, -1)); }

namespace {

// The name of a replacement's temporary: the prefix, as many lower-case hexadecimal digits, the
// suffix. Not derived from the leaf, so a name near the length limit still gets a temporary.
constexpr std::string_view kTemporaryPrefix = ".replace-";
constexpr size_t kTemporaryDigits = 16;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Opens `name` in `directory` with `flags` as open would, but without waiting in the open (as that
// of a fifo waits for its other end, and that of a terminal line for its carrier) and without
// taking a terminal as the process's own; once open, the descriptor waits as usual. Invalid, with
// errno set, when it fails.
UniqueFd OpenWithoutWaiting(int directory, const char* name, int flags) {
  UniqueFd file(::openat(directory, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return file;
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    file.Reset();
    errno = error;
  }
  return file;
}

// What becomes of an existing file that cannot be replaced: a mount point, or a file in a
// directory where no new file can be made beside it.
enum class Unreplaceable { kFail, kWriteInPlace };

// Writes all of `content` to `fd`: 0, or the error that stopped it.
int WriteAll(int fd, std::string_view content) {
  for (size_t written = 0; written < content.size();) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

// The directory that holds the last element of `path`, and that element: "a/b" is "a" and "b",
// "b" is "." and "b", "/b" is "/" and "b". The element is empty when `path` ends in a slash.
std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Whether `node`, found in the open directory `directory`, may be followed or written: as the
// system has it where links and regular files are protected, what lies in a sticky directory that
// everyone may write counts only when it is our own or the directory owner's, since anyone could
// have put it there.
bool MayUse(int directory, const struct stat& node) {
  struct stat holder {};
  if (::fstat(directory, &holder) != 0) return false;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || node.st_uid == ::geteuid() || node.st_uid == holder.st_uid;
}

// What `path` names, past the symbolic links at its end: its directory, open, and that
// directory's path as `path` and the links' targets spell it, its name there, and what was found
// under that name (not a link), if anything. Links are followed as the system's open follows
// them, a relative target from the link's own directory; each name is looked up once, so that the
// link that is checked is the one that is read. Errors are "open <path>: ...".
struct Located {
  UniqueFd directory;
  std::string directory_path;
  std::string leaf;
  std::optional<struct stat> node;
};
Result<Located> Locate(const std::string& path) {
  auto [directory, leaf] = Split(path);
  std::string directory_path = directory;
  UniqueFd from;  // the directory of the link met last; none: the working directory
  for (int links = 0;; ++links) {
    if (leaf.empty() || leaf == "." || leaf == "..") {
      return SystemError("open", path, path.empty() ? ENOENT : EISDIR);
    }
    UniqueFd opened(::openat(from.valid() ? from.get() : AT_FDCWD, directory.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return SystemError("open", path, errno);
    UniqueFd node(::openat(opened.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) {
      if (errno == ENOENT) {
        return Located{std::move(opened), std::move(directory_path), std::move(leaf), std::nullopt};
      }
      return SystemError("open", path, errno);
    }
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) return SystemError("open", path, errno);
    if (!S_ISLNK(info.st_mode)) {
      return Located{std::move(opened), std::move(directory_path), std::move(leaf), info};
    }
    if (links == kMaxSymlinks) return SystemError("open", path, ELOOP);
    if (!MayUse(opened.get(), info)) return SystemError("open", path, EACCES);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(node.get(), "", target, sizeof target);
    if (n < 0) return SystemError("open", path, errno);
    if (static_cast<size_t>(n) == sizeof target) return SystemError("open", path, ENAMETOOLONG);
    std::tie(directory, leaf) = Split(std::string_view(target, static_cast<size_t>(n)));
    if (directory.starts_with('/')) {
      directory_path = directory;
    } else if (directory != ".") {
      directory_path = JoinPath(directory_path, directory);
    }
    from = std::move(opened);
  }
}

// Opens `leaf` of `directory` for writing, without waiting (OpenWithoutWaiting), provided it is
// still `checked`, the node that was found there: a name moved between the check and the open
// would have us write to what was never checked. Errors are "open <path>: ...".
Result<UniqueFd> OpenCheckedForWriting(int directory, const std::string& leaf,
                                       const std::string& path, const struct stat& checked) {
  UniqueFd file = OpenWithoutWaiting(directory, leaf.c_str(), O_WRONLY | O_NOFOLLOW);
  if (!file.valid()) return SystemError("open", path, errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return SystemError("open", path, errno);
  if ((opened.st_mode & S_IFMT) != (checked.st_mode & S_IFMT) || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino) {
    return Status::Error(
        fmt::format("open {}: another file took its place while it was opened", path));
  }
  return file;
}

// Writes `content` over the file `leaf` of `directory`, which was found to be `checked`, where it
// stands: truncated, written and flushed. A crash on the way may leave it torn; this is for files
// that cannot be replaced.
Status WriteInPlace(int directory, const std::string& leaf, const std::string& path,
                    std::string_view content, const struct stat& checked) {
  Result<UniqueFd> file = OpenCheckedForWriting(directory, leaf, path, checked);
  if (!file.ok()) return file.status();
  // Cut only once it is known to be the file that was checked; nothing is written yet, as when
  // the open itself truncates.
  if (::ftruncate(file->get(), 0) != 0) return SystemError("open", path, errno);
  if (int error = WriteAll(file->get(), content); error != 0) {
    return SystemError("write", path, error);
  }
  if (::fsync(file->get()) != 0) return SystemError("sync", path, errno);
  if (file->Close() != 0) return SystemError("close", path, errno);
  return Status();
}

// Writes `content` to the character device `leaf` of `directory`, which was found to be `checked`,
// as open, truncate and write would (a device has no length to cut): a device is never replaced.
Status WriteDevice(int directory, const std::string& leaf, const std::string& path,
                   std::string_view content, const struct stat& checked) {
  Result<UniqueFd> device = OpenCheckedForWriting(directory, leaf, path, checked);
  if (!device.ok()) return device.status();
  if (int error = WriteAll(device->get(), content); error != 0) {
    return SystemError("write", path, error);
  }
  if (device->Close() != 0) return SystemError("close", path, errno);
  return Status();
}

// Replaces the file `leaf` of `directory`: `old` is the regular file there, or null when there is
// none (what else may stand there is the caller's to decide).
Status Replace(int directory, const std::string& leaf, const std::string& path,
               std::string_view content, mode_t mode, const struct stat* old,
               Unreplaceable unreplaceable) {
  // Replacing a file must not change who may read it, not even for the moment before the rename:
  // the new file is made private, and given the old file's owner and rights before it holds a
  // byte. A new file is made with `mode` at once (the system takes the creation mask off), since
  // it will grant that much anyway.
  const bool replacing = old != nullptr;
  const bool in_place = replacing && unreplaceable == Unreplaceable::kWriteInPlace;
  UniqueFd file;
  std::string temporary;
  for (int attempt = 0; !file.valid(); ++attempt) {
    temporary = fmt::format("{}{}{}", kTemporaryPrefix,
                            Uuid::NewRandom().Hex().substr(0, kTemporaryDigits), kTemporarySuffix);
    file = UniqueFd(::openat(directory, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             replacing ? 0600 : mode));
    if (file.valid() || (errno == EEXIST && attempt < 8)) continue;
    // A read-only directory, or one we may not write, where the file itself may still be written.
    if (in_place && (errno == EROFS || errno == EACCES)) {
      return WriteInPlace(directory, leaf, path, content, *old);
    }
    return SystemError("open", path, errno);
  }
  auto fail = [&](std::string_view op, int error) {
    file.Reset();
    ::unlinkat(directory, temporary.c_str(), 0);
    return SystemError(op, path, error);
  };
  if (replacing) {
    // A process that may not give the file away may still hand it to the old group, if it is one
    // of that group's members. Where the group cannot be carried over either, the new file is in
    // the process's group, which is not to get the old group's rights: it gets no more than
    // everyone else. A set-user-id or set-group-id bit runs the file as its owner or group, so it
    // passes on only together with that owner or group. The rights are set once the owner is
    // settled, so that they are never more than the final ones.
    mode_t rights = old->st_mode & 07777;
    if (::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
      if (errno != EPERM) return fail("chown", errno);
      rights &= ~S_ISUID;
      if (::fchown(file.get(), static_cast<uid_t>(-1), old->st_gid) != 0) {
        if (errno != EPERM) return fail("chown", errno);
        rights &= ~(S_ISGID | (S_IRWXG & ~((rights & S_IRWXO) << 3)));
      }
    }
    if (::fchmod(file.get(), rights) != 0) return fail("chmod", errno);
  }
  if (int error = WriteAll(file.get(), content); error != 0) return fail("write", error);
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (file.Close() != 0) return fail("close", errno);
  if (::renameat(directory, temporary.c_str(), directory, leaf.c_str()) != 0) {
    const int error = errno;
    Status failed = fail("rename", error);
    // A mount point stays where it is: its file is written through it.
    if (in_place && error == EBUSY) return WriteInPlace(directory, leaf, path, content, *old);
    return failed;
  }
  // Until the directory is on disk, a power loss may bring the old file back.
  if (::fsync(directory) != 0) return SystemError("sync", path, errno);
  return Status();
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  UniqueFd file = OpenWithoutWaiting(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!file.valid()) return SystemError("open", path, errno);
  std::string content;
  char buffer[8192];
  while (true) {
    // Never more than one byte past the bound: that byte is enough to know the file is too large.
    const size_t room = max_bytes - content.size();
    const size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(file.get(), buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > max_bytes) {
      return Status::Error(
          fmt::format("read {}: more than {} bytes, the most this file may hold", path, max_bytes));
    }
  }
  return content;
}

Status ReplaceFileAt(int directory, const std::string& leaf, const std::string& path,
                     std::string_view content, mode_t mode) {
  struct stat old {};
  const bool replacing =
      ::fstatat(directory, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  return Replace(directory, leaf, path, content, mode, replacing ? &old : nullptr,
                 Unreplaceable::kFail);
}

bool IsReplaceTemporary(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits + kTemporarySuffix.size() ||
      !name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), kTemporaryDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::vector<std::string>> RemoveReplaceTemporaries(const std::string& path) {
  Result<Located> located = Locate(path);
  if (!located.ok()) return located.status();
  const int directory = located->directory.get();
  const std::string& directory_path = located->directory_path;
  Result<std::vector<std::string>> names = ListDirectory(directory, directory_path);
  if (!names.ok()) return names.status();

  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!IsReplaceTemporary(name)) continue;
    // Only the regular files a replacement makes; a link, a directory or a device of that name is
    // none of ours.
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return SystemError("lstat", JoinPath(directory_path, name), errno);
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
      return SystemError("remove", JoinPath(directory_path, name), errno);
    }
    removed.push_back(JoinPath(directory_path, name));
  }
  return removed;
}

Result<std::vector<std::string>> ListDirectory(int directory, const std::string& path) {
  // A description of its own, which the listing moves through and closes.
  UniqueFd listed(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (stream == nullptr) return SystemError("open", path, errno);
  listed.Release();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return SystemError("readdir", path, error);
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (directory.ends_with('/')) return fmt::format("{}{}", directory, name);
  return fmt::format("{}/{}", directory, name);
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  Result<Located> located = Locate(path);
  if (!located.ok()) return located.status();
  const int directory = located->directory.get();
  const std::string& leaf = located->leaf;
  if (!located->node) {
    return Replace(directory, leaf, path, content, mode, nullptr, Unreplaceable::kWriteInPlace);
  }
  const struct stat& node = *located->node;
  if (S_ISREG(node.st_mode)) {
    if (!MayUse(directory, node)) return SystemError("open", path, EACCES);
    return Replace(directory, leaf, path, content, mode, &node, Unreplaceable::kWriteInPlace);
  }
  if (S_ISCHR(node.st_mode)) return WriteDevice(directory, leaf, path, content, node);
  // Nothing else is written, nor replaced: a directory is refused as open refuses it, a fifo or a
  // socket as its open for writing without waiting refuses it, and a block device (a disk) too.
  int error = EINVAL;
  if (S_ISDIR(node.st_mode)) error = EISDIR;
  if (S_ISFIFO(node.st_mode) || S_ISSOCK(node.st_mode)) error = ENXIO;
  return SystemError("open", path, error);
}

}  // namespace support
