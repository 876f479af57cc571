// Local files as every module reads and writes them: the whole-file read, the replacement of a file
// that a crash cannot tear, a directory's names, paths joined, the owned descriptor, and the error
// text of a failed system call.

#ifndef SYSSERVD_SUPPORT_FILES_H_
#define SYSSERVD_SUPPORT_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/status.h"

namespace support {

// How many symbolic links a path may lead through, as many as the system's own open follows.
inline constexpr int kMaxSymlinks = 40;

// The error of a failed system call on `path`: "<op> <path>: <strerror(error)>".
Status SystemError(std::string_view op, std::string_view path, int error);

// The code of a call refused for the system call that failed with `error`: 8 when the system was
// short of something that comes back (descriptors, memory, processes, terminals), else 2.
Code SystemErrorCode(int error);

// The whole content of the file at `path`, which may hold at most `max_bytes`: a file that holds
// more (a character device without end, say) fails once it has given one byte past the bound, and
// nothing that a file holds can make the read take more memory than that. Errors name `path` as
// given: "open <path>: ..." and "read <path>: ..." (a directory opens, and its read fails with
// EISDIR; a file past the bound is "read <path>: more than <max_bytes> bytes, the most this file
// may hold"). The open never waits and never takes a terminal as the process's own: a fifo that
// nobody writes reads as empty at once. Reads then wait as usual, for a writer that holds the fifo
// open, say.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

// Replaces the file `leaf` in the open directory `directory` with `content`: a new file under a
// temporary name there, written, flushed to disk and renamed over `leaf`; then the directory is
// flushed so that the rename lasts. A crash leaves the old file or the new one, never a torn one;
// a failure leaves no temporary behind. A file that is replaced passes its access rights and,
// where we may set them, its owner and group on, and the new content is never in a file that
// grants more: where the old group cannot be set, the new file's group gets no more rights than
// everyone else, and a set-user-id (set-group-id) bit stays only where the old owner (group) was
// set. A new file gets `mode` less the process's creation mask.
// Errors are SystemError texts on `path`, the name to report for the file: "open <path>: ..."
// when no new file could be made (the only error that comes before one exists), then "chown",
// "chmod", "write", "sync", "close", "rename", and "sync" again when the directory cannot be
// flushed (the new file is in place then, but a power loss may still undo the replacement).
Status ReplaceFileAt(int directory, const std::string& leaf, const std::string& path,
                     std::string_view content, mode_t mode);
// The same for the file at `path`, a fixed or configured path that an administrator may have set
// up with a link or a mount, which the file keeps. Symbolic links at the end of `path` are followed
// to the file they name, which is replaced in its own directory (a dangling link makes the file it
// names). An existing file that cannot be replaced, a mount point (the rename fails with EBUSY) or
// a file in a directory where no new file can be made (EROFS, EACCES), is written in place
// instead: truncated, written and flushed ("open", "write", "sync", "close" errors), which a crash
// can tear. What is not a regular file is never replaced nor removed: a character device is
// written as open and write would write it ("open", "write", "close" errors; the null device
// discards `content`). Written in place or as a device, the file is opened without waiting and
// without taking a terminal, and only the node found at the name is written: another file, fifo
// or device that has taken its place by the open is left as it is, an "open" error. Anything else
// is an "open" error: a directory "Is a directory", a fifo or a socket "No such device or address"
// (a fifo is never waited on), a block device "Invalid argument". Errors name `path` as given, and
// what the system's open would not follow or, where links and regular files are protected, not
// open, are "open" errors as there: a loop ("Too many levels of symbolic links"), and a link or an
// existing regular file in a sticky directory that everyone may write, unless it is our own or the
// directory owner's ("Permission denied").
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// Whether `name` is one that ReplaceFileAt and ReplaceFile give the temporary they write the new
// content to: ".replace-", 16 lower-case hexadecimal digits, ".tmp".
bool IsReplaceTemporary(std::string_view name);

// Removes the temporaries that replacements of the file at `path` leave when the process is killed
// before their rename: the regular files named as IsReplaceTemporary says in the directory that
// ReplaceFile replaces the file in (past the symbolic links at the end of `path`, as it follows
// them), whether or not the file exists. Nothing else there is touched, not even a link, directory
// or other node of such a name. Gives the paths removed, in that directory as `path` and the
// links' targets spell it. Errors: "open <path>: ..." as ReplaceFile's where the directory cannot
// be reached, then "open", "readdir", "lstat" or "remove" on the directory or the temporary; the
// first ends the sweep. A temporary that a replacement in progress is writing would be removed
// under it: call this only where no process can be replacing a file in that directory.
Result<std::vector<std::string>> RemoveReplaceTemporaries(const std::string& path);

// The names in the open directory `directory`, without "." and "..", in ascending byte order. Read
// through a description of its own, so that listing never moves another reader's position. Errors
// are SystemError texts on `path`, the name to report for the directory: "open <path>: ..." and
// "readdir <path>: ...".
Result<std::vector<std::string>> ListDirectory(int directory, const std::string& path);

// `name` in `directory`, as the path of the two is written: "b" in "." is "b", in "/" or "a/" it is
// "/b" or "a/b", in "a" it is "a/b".
std::string JoinPath(std::string_view directory, std::string_view name);

// An owned file descriptor; -1 when empty. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Closes and gives close's result (a failed close may mean lost writes).
  int Close();
  // Gives the descriptor up without closing it: the caller owns it from now on.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace support

#endif  // SYSSERVD_SUPPORT_FILES_H_
