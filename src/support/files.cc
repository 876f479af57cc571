#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Status ReplaceFileAt(int directory, const std::string& leaf, const std::string& path,
                     std::string_view content, mode_t mode) {
  // Replacing a file must not change who may read it, not even for the moment before the rename:
  // the new file is made private, and given the old file's owner and rights before it holds a
  // byte. A new file is made with `mode` at once (the system takes the creation mask off), since
  // it will grant that much anyway.
  struct stat old {};
  const bool replacing =
      ::fstatat(directory, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  UniqueFd file;
  std::string temporary;
  for (int attempt = 0; !file.valid(); ++attempt) {
    // Not derived from the leaf, so a name near the length limit still gets a temporary.
    temporary = ".replace-" + Uuid::NewRandom().Hex().substr(0, 16) + ".tmp";
    file = UniqueFd(::openat(directory, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             replacing ? 0600 : mode));
    if (!file.valid() && (errno != EEXIST || attempt >= 8)) return SystemError("open", path, errno);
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
  for (size_t written = 0; written < content.size();) {
    ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (file.Close() != 0) return fail("close", errno);
  if (::renameat(directory, temporary.c_str(), directory, leaf.c_str()) != 0) {
    return fail("rename", errno);
  }
  // Until the directory is on disk, a power loss may bring the old file back.
  if (::fsync(directory) != 0) return SystemError("sync", path, errno);
  return Status();
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) return SystemError("open", path, path.empty() ? ENOENT : EISDIR);
  UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return SystemError("open", path, errno);
  return ReplaceFileAt(opened.get(), leaf, path, content, mode);
}

}  // namespace support
