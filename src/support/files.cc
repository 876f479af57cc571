#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "support/uuid.h"

namespace support {

Status SystemError(std::string_view op, std::string_view path, int error) {
  return Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(error)));
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::Close() { return ::close(std::exchange(fd_, -1)); }

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return SystemError("open", path, errno);
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

namespace {

// How many symbolic links a path may lead through, as many as the system's own open follows.
constexpr int kMaxLinks = 40;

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

// Whether the link `leaf` of `directory` may be followed: as the system has it where links are
// protected, a link in a sticky directory that everyone may write is followed only when it is our
// own or the directory owner's, since anyone could have planted it there.
bool MayFollow(int directory, const std::string& leaf) {
  struct stat holder {}, link {};
  if (::fstat(directory, &holder) != 0 ||
      ::fstatat(directory, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == holder.st_uid;
}

// The file that `path` names, past the symbolic links at its end: its directory, open, and its
// name there, which need not exist. Links are followed as the system's open follows them, a
// relative target from the link's own directory. Errors are "open <path>: ...".
struct Located {
  UniqueFd directory;
  std::string leaf;
};
Result<Located> Locate(const std::string& path) {
  auto [directory, leaf] = Split(path);
  UniqueFd from;  // the directory of the link met last; none: the working directory
  for (int links = 0;; ++links) {
    if (leaf.empty() || leaf == "." || leaf == "..") {
      return SystemError("open", path, path.empty() ? ENOENT : EISDIR);
    }
    UniqueFd opened(::openat(from.valid() ? from.get() : AT_FDCWD, directory.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return SystemError("open", path, errno);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(opened.get(), leaf.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link (EINVAL), or nothing there yet (ENOENT): this is the file.
      if (errno == EINVAL || errno == ENOENT) return Located{std::move(opened), std::move(leaf)};
      return SystemError("open", path, errno);
    }
    if (links == kMaxLinks) return SystemError("open", path, ELOOP);
    if (static_cast<size_t>(n) == sizeof target) return SystemError("open", path, ENAMETOOLONG);
    if (!MayFollow(opened.get(), leaf)) return SystemError("open", path, EACCES);
    std::tie(directory, leaf) = Split(std::string_view(target, static_cast<size_t>(n)));
    from = std::move(opened);
  }
}

// Writes `content` over the file `leaf` of `directory` where it stands: truncated, written and
// flushed. A crash on the way may leave it torn; this is for files that cannot be replaced.
Status WriteInPlace(int directory, const std::string& leaf, const std::string& path,
                    std::string_view content) {
  UniqueFd file(::openat(directory, leaf.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return SystemError("open", path, errno);
  if (int error = WriteAll(file.get(), content); error != 0) return SystemError("write", path, error);
  if (::fsync(file.get()) != 0) return SystemError("sync", path, errno);
  if (file.Close() != 0) return SystemError("close", path, errno);
  return Status();
}

Status Replace(int directory, const std::string& leaf, const std::string& path,
               std::string_view content, mode_t mode, Unreplaceable unreplaceable) {
  // Replacing a file must not change who may read it, not even for the moment before the rename:
  // the new file is made private, and given the old file's owner and rights before it holds a
  // byte. A new file is made with `mode` at once (the system takes the creation mask off), since
  // it will grant that much anyway.
  struct stat old {};
  const bool replacing =
      ::fstatat(directory, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const bool in_place = replacing && unreplaceable == Unreplaceable::kWriteInPlace;
  UniqueFd file;
  std::string temporary;
  for (int attempt = 0; !file.valid(); ++attempt) {
    // Not derived from the leaf, so a name near the length limit still gets a temporary.
    temporary = ".replace-" + Uuid::NewRandom().Hex().substr(0, 16) + ".tmp";
    file = UniqueFd(::openat(directory, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             replacing ? 0600 : mode));
    if (file.valid() || (errno == EEXIST && attempt < 8)) continue;
    // A read-only directory, or one we may not write, where the file itself may still be written.
    if (in_place && (errno == EROFS || errno == EACCES)) {
      return WriteInPlace(directory, leaf, path, content);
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
    mode_t rights = old.st_mode & 07777;
    if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
      if (errno != EPERM) return fail("chown", errno);
      rights &= ~S_ISUID;
      if (::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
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
    if (in_place && error == EBUSY) return WriteInPlace(directory, leaf, path, content);
    return failed;
  }
  // Until the directory is on disk, a power loss may bring the old file back.
  if (::fsync(directory) != 0) return SystemError("sync", path, errno);
  return Status();
}

}  // namespace

Status ReplaceFileAt(int directory, const std::string& leaf, const std::string& path,
                     std::string_view content, mode_t mode) {
  return Replace(directory, leaf, path, content, mode, Unreplaceable::kFail);
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  Result<Located> located = Locate(path);
  if (!located.ok()) return located.status();
  return Replace(located->directory.get(), located->leaf, path, content, mode,
                 Unreplaceable::kWriteInPlace);
}

}  // namespace support
