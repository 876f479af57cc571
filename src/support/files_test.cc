// The replacement of a file as the system sees it while it happens. This program is linked with
// openat, write, fchmod, fchown, fsync and readlinkat wrapped (CMakeLists.txt): a watched test sees
// the new file's rights at each call made on it, can refuse to give a file away as the system
// refuses a process that is not root, can make the new file, a write or the flush of a directory
// fail, and can move a name as another process could, right before a link is read or an existing
// file is opened for writing.

#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_files.h"
#include "support/without_waiting.h"

extern "C" {
int __real_openat(int directory, const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fsync(int fd);
ssize_t __real_readlinkat(int directory, const char* path, char* buffer, size_t size);
int __wrap_openat(int directory, const char* path, int flags, ...);
ssize_t __wrap_write(int fd, const void* data, size_t size);
int __wrap_fchmod(int fd, mode_t mode);
int __wrap_fchown(int fd, uid_t owner, gid_t group);
int __wrap_fsync(int fd);
ssize_t __wrap_readlinkat(int directory, const char* path, char* buffer, size_t size);
}

namespace {

// One call made on a file of the watched directory, with the file as it was when the call came.
struct Seen {
  std::string call;
  mode_t mode;
  uid_t owner;
  gid_t group;
};

// What fchown refuses with EPERM: nothing, a change of owner (the group alone may change), or
// every change.
enum class Refuse { kNothing, kOwner, kOwnerAndGroup };

struct Watch {
  std::string directory;          // files directly in here are watched
  std::vector<Seen> seen;
  Refuse refuse = Refuse::kNothing;
  int directory_sync_error = 0;   // when set, fsync of a directory fails with it
  int write_error = 0;            // when set, a write to a watched file fails with it
  int create_error = 0;           // when set, making a new file fails with it
  bool kill_on_write = false;     // when set, a write to a watched file kills the process
  // When set, the first is renamed to the second right before the next link is read.
  std::pair<std::string, std::string> rename_before_read;
  // When set, the first is renamed to the second right before an existing file is next opened for
  // writing.
  std::pair<std::string, std::string> rename_before_open;
};

Watch* watch = nullptr;  // set only while a test watches; the tests run on one thread

// Records the call when `fd` is a regular file in the watched directory; whether it is.
bool Observe(const char* call, int fd) {
  if (watch == nullptr) return false;
  const int saved = errno;
  struct stat info {};
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  const bool watched = !error && path.parent_path() == watch->directory &&
                       ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (watched) watch->seen.push_back({call, info.st_mode & 07777, info.st_uid, info.st_gid});
  errno = saved;
  return watched;
}

// Renames as `move` asks, once.
void Move(std::pair<std::string, std::string>& move) {
  if (move.first.empty()) return;
  const int saved = errno;
  std::filesystem::rename(move.first, move.second);
  move = {};
  errno = saved;
}

}  // namespace

int __wrap_openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (watch != nullptr && (flags & O_CREAT) != 0 && watch->create_error != 0) {
    errno = watch->create_error;
    return -1;
  }
  if (watch != nullptr && (flags & O_CREAT) == 0 && (flags & O_ACCMODE) == O_WRONLY) {
    Move(watch->rename_before_open);
  }
  return __real_openat(directory, path, flags, mode);
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (Observe("write", fd) && watch->kill_on_write) ::raise(SIGKILL);
  if (Observe("write", fd) && watch->write_error != 0) {
    errno = watch->write_error;
    return -1;
  }
  return __real_write(fd, data, size);
}

int __wrap_fchmod(int fd, mode_t mode) {
  Observe("fchmod", fd);
  return __real_fchmod(fd, mode);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  Observe("fchown", fd);
  if (watch != nullptr &&
      (watch->refuse == Refuse::kOwnerAndGroup ||
       (watch->refuse == Refuse::kOwner && owner != static_cast<uid_t>(-1)))) {
    errno = EPERM;
    return -1;
  }
  return __real_fchown(fd, owner, group);
}

ssize_t __wrap_readlinkat(int directory, const char* path, char* buffer, size_t size) {
  if (watch != nullptr) Move(watch->rename_before_read);
  return __real_readlinkat(directory, path, buffer, size);
}

int __wrap_fsync(int fd) {
  struct stat info {};
  if (watch != nullptr && watch->directory_sync_error != 0 && ::fstat(fd, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    errno = watch->directory_sync_error;
    return -1;
  }
  return __real_fsync(fd);
}

namespace support {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(022);
    watch_.directory = dir_.path().string();
  }
  void TearDown() override {
    watch = nullptr;
    ::umask(old_mask_);
  }

  Status WatchedReplace(const std::string& path, std::string_view content, mode_t mode) {
    watch_.seen.clear();
    watch = &watch_;
    Status replaced = ReplaceFile(path, content, mode);
    watch = nullptr;
    return replaced;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  Watch watch_;
  mode_t old_mask_ = 0;
};

// From its creation on, the file that receives the new content grants nobody more than the file
// it becomes, and it belongs to the replaced file's owner and group before the first byte arrives,
// as far as the process may give it away. Where it cannot be given to the old group, the group it
// is in (the process's) gets no more than everyone else: the old group's rights are not its own.
// A set-user-id or set-group-id bit stays only where the owner or group it names was carried over.
TEST_F(ReplaceFileTest, NewContentIsNeverInAFileThatGrantsMoreThanTheResult) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: there is no file to replace
    bool foreign_owner;              // the old file belongs to someone else (needs root)
    Refuse refuse;                   // what the process may not do to the new file
    mode_t requested;
    mode_t result;
  };
  const Case cases[] = {
      {"replaced private file", 0600, false, Refuse::kNothing, 0644, 0600},
      {"replaced group-readable file of another user", 0640, true, Refuse::kNothing, 0666, 0640},
      {"owner refused: the group alone passes on", 0640, true, Refuse::kOwner, 0666, 0640},
      {"owner and group refused: group-readable", 0640, true, Refuse::kOwnerAndGroup, 0666, 0600},
      {"owner and group refused: group bits cut to the others'", 0675, true, Refuse::kOwnerAndGroup,
       0600, 0655},
      {"new file: the requested rights less the creation mask", std::nullopt, false,
       Refuse::kNothing, 0666, 0644},
      {"new private file", std::nullopt, false, Refuse::kNothing, 0600, 0600},
      // A set-id bit passes on with the owner or group it runs the file as, and only with it.
      {"set-user-id and set-group-id passed on", 06755, true, Refuse::kNothing, 0644, 06755},
      {"owner refused: set-user-id cut", 04755, true, Refuse::kOwner, 0644, 0755},
      {"owner refused: set-group-id kept", 02755, true, Refuse::kOwner, 0644, 02755},
      {"owner refused: both set-id bits", 06755, true, Refuse::kOwner, 0644, 02755},
      {"owner and group refused: set-user-id cut", 04755, true, Refuse::kOwnerAndGroup, 0644, 0755},
      {"owner and group refused: set-group-id cut", 02755, true, Refuse::kOwnerAndGroup, 0644, 0755},
      {"owner and group refused: both set-id bits", 06755, true, Refuse::kOwnerAndGroup, 0644,
       0755},
  };
  // Each case with and without content: a write makes the system drop set-id bits unless the
  // process may keep them (root may), so without content a kept bit always shows.
  for (const Case& c : cases) {
    for (std::string_view content : {"", "new secret"}) {
      SCOPED_TRACE(c.name + std::string(content.empty() ? ", empty" : ", with content"));
      if (c.foreign_owner && ::geteuid() != 0) continue;  // only root can give a file away
      const std::string path = dir_.File("target");
      std::filesystem::remove(path);
      uid_t owner = ::geteuid();
      gid_t group = ::getegid();
      if (c.old_mode) {
        dir_.Write("target", "old secret");
        if (c.foreign_owner) {
          ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
          if (c.refuse == Refuse::kNothing) owner = 4321;
          if (c.refuse != Refuse::kOwnerAndGroup) group = 4321;
        }
        ASSERT_EQ(::chmod(path.c_str(), *c.old_mode), 0);  // after chown, which drops set-id bits
      }

      watch_.refuse = c.refuse;
      Status replaced = WatchedReplace(path, content, c.requested);
      ASSERT_TRUE(replaced.ok()) << replaced.message();

      EXPECT_EQ(ReadFile(path), content);
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.result);
      EXPECT_EQ(info.st_uid, owner);
      EXPECT_EQ(info.st_gid, group);
      EXPECT_EQ(Names(), std::vector<std::string>{"target"});
      int writes = 0;
      for (const Seen& seen : watch_.seen) {
        SCOPED_TRACE(seen.call);
        EXPECT_EQ(seen.mode & ~c.result, 0u) << std::oct << seen.mode;
        if (seen.call != "write") continue;
        ++writes;
        EXPECT_EQ(seen.mode, c.result) << std::oct << seen.mode;
        EXPECT_EQ(seen.owner, owner);
        EXPECT_EQ(seen.group, group);
      }
      if (!content.empty()) {
        EXPECT_GT(writes, 0) << "the writes were not watched";
      }
    }
  }
}

// A failure once the new file exists leaves no temporary behind. A failed write leaves the old
// file; a failed flush of the directory comes after the rename, but a replacement that a power
// loss can undo is not done.
TEST_F(ReplaceFileTest, FailuresOnceTheNewFileExists) {
  struct Case {
    const char* name;
    int write_error;
    int directory_sync_error;
    std::string op;     // the failed step
    std::string error;  // after "<op> <path>: "
    std::string content;
  };
  const Case cases[] = {
      {"failed write", ENOSPC, 0, "write", "No space left on device", "old"},
      {"failed flush of the directory", 0, EIO, "sync", "Input/output error", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("target", "old");
    watch_.write_error = c.write_error;
    watch_.directory_sync_error = c.directory_sync_error;
    EXPECT_EQ(WatchedReplace(path, "new", 0644).message(), c.op + " " + path + ": " + c.error);
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  }
}

// A link is checked and read in one lookup, so that a name that changes between the two cannot
// have one link checked and another followed. Here our own link in a shared directory, which may
// be followed, has someone else's link moved over it after it is checked and before it is read,
// as that one's owner could race us: the link read is still ours.
TEST_F(ReplaceFileTest, TheLinkThatIsFollowedIsTheOneThatWasChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link away";
  const std::string shared = dir_.File("shared");
  const std::string path = dir_.File("shared/link");
  std::filesystem::create_directory(shared);
  const std::string ours = dir_.Write("ours", "old");
  const std::string victim = dir_.Write("victim", "untouched");
  std::filesystem::create_symlink("../ours", path);
  const std::string planted = dir_.File("shared/planted");
  std::filesystem::create_symlink("../victim", planted);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Someone else's link is not followed when it is the one found.
  EXPECT_EQ(WatchedReplace(planted, "new", 0644).message(),
            "open " + planted + ": Permission denied");

  watch_.rename_before_read = {planted, path};
  Status replaced = WatchedReplace(path, "new", 0644);
  EXPECT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_TRUE(watch_.rename_before_read.first.empty()) << "no link was read";
  EXPECT_EQ(ReadFile(ours), "new");
  EXPECT_EQ(ReadFile(victim), "untouched");
}

// A file that cannot be replaced is written where it stands, and a device as it is; either is
// opened without waiting, and written only while it is the node that was found at the name. Here
// the new file cannot be made (as in a read-only directory), or the name is a device, and another
// node is moved over the name right before the open: it is left as it is.
TEST_F(ReplaceFileTest, WritesWhereItStandsOnlyTheNodeThatWasFound) {
  enum class Found { kFile, kDevice };
  enum class Moved { kNothing, kFile, kFifo, kFifoWithAReader };
  struct Case {
    const char* name;
    Found found;
    Moved moved;
    std::string error;  // after "open <path>: "; empty: written
  };
  const std::string taken = "another file took its place while it was opened";
  const Case cases[] = {
      {"the file found", Found::kFile, Moved::kNothing, ""},
      {"another file", Found::kFile, Moved::kFile, taken},
      {"a fifo without a reader", Found::kFile, Moved::kFifo, "No such device or address"},
      {"a fifo with a reader", Found::kFile, Moved::kFifoWithAReader, taken},
      {"a file in place of a device", Found::kDevice, Moved::kFile, taken},
  };
  const std::string path = dir_.File("target");
  const std::string moved = dir_.File("moved");
  const std::string held = dir_.File("held");  // another name of the file found
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.found == Found::kDevice && ::geteuid() != 0) continue;  // only root can make a device
    for (const std::string& name : {path, moved, held}) std::filesystem::remove(name);
    if (c.found == Found::kFile) {
      dir_.Write("target", "old");
      std::filesystem::create_hard_link(path, held);
      watch_.create_error = EROFS;
    } else {
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
      watch_.create_error = 0;
    }
    int reader = -1;
    if (c.moved == Moved::kFile) dir_.Write("moved", "other");
    if (c.moved == Moved::kFifo || c.moved == Moved::kFifoWithAReader) {
      ASSERT_EQ(::mkfifo(moved.c_str(), 0600), 0) << std::strerror(errno);
    }
    if (c.moved == Moved::kFifoWithAReader) {
      reader = ::open(moved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0) << std::strerror(errno);
    }
    if (c.moved != Moved::kNothing) watch_.rename_before_open = {moved, path};
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    Status written = testing_support::WithoutWaitingOn(
        path, [&] { return WatchedReplace(path, "new", 0644); });
    EXPECT_TRUE(watch_.rename_before_open.first.empty()) << "nothing was opened for writing";
    if (c.error.empty()) {
      EXPECT_TRUE(written.ok()) << written.message();
      EXPECT_EQ(ReadFile(path), "new");
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written where it stands";
      continue;
    }
    EXPECT_EQ(written.message(), "open " + path + ": " + c.error);
    if (c.found == Found::kFile) {
      EXPECT_EQ(ReadFile(held), "old");
    }
    if (c.moved == Moved::kFile) {
      EXPECT_EQ(ReadFile(path), "other");
    }
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "written into the fifo";
      ::close(reader);
    }
  }
}

// A file is read whole up to its bound, across as many reads as it takes; one byte more fails the
// read, and a file without end (a character device) ends it there rather than filling memory.
TEST(ReadWholeFileTest, ReadsUpToTheBoundAndNotAByteFurther) {
  testing_support::TempDir dir;
  std::string pattern;
  for (int i = 0; pattern.size() < 3 * 8192 + 5; ++i) pattern += std::to_string(i) + ",";
  struct Case {
    std::string what;
    std::string path;
    size_t max_bytes;
    std::optional<std::string> content;  // nullopt: refused as larger than the bound
  };
  const std::string small = dir.Write("small", "abc");
  const std::string empty = dir.Write("empty", "");
  const std::string large = dir.Write("large", pattern);
  const Case cases[] = {
      {"within the bound", small, 100, "abc"},
      {"exactly the bound", small, 3, "abc"},
      {"one byte past the bound", small, 2, std::nullopt},
      {"empty, under a bound of 0", empty, 0, ""},
      {"one byte under a bound of 0", small, 0, std::nullopt},
      {"several reads' worth, exactly the bound", large, pattern.size(), pattern},
      {"several reads' worth, one byte past", large, pattern.size() - 1, std::nullopt},
      {"a bound at a read's size", large, 8192, std::nullopt},
      {"a device without end", "/dev/zero", 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> read = ReadWholeFile(c.path, c.max_bytes);
    if (c.content) {
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status().message(),
                fmt::format("read {}: more than {} bytes, the most this file may hold", c.path,
                            c.max_bytes));
    }
  }
}

// A replacement killed before its rename leaves its temporary beside the file; the sweep removes
// such temporaries, in the directory where the file is replaced, and nothing else.
TEST_F(ReplaceFileTest, TheSweepRemovesTheTemporariesOfKilledReplacementsAndNothingElse) {
  const std::string path = dir_.Write("versions.yaml", "old");
  // Killed in their first write: the replacement of the file, and that of a file not yet made.
  for (const std::string& target : {path, dir_.File("new.yaml")}) {
    watch_.kill_on_write = true;
    watch = &watch_;
    const pid_t child = ::fork();
    if (child == 0) {
      (void)ReplaceFile(target, "new", 0644);
      ::_exit(0);
    }
    watch = nullptr;
    ASSERT_GE(child, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> temporaries;  // by path
  for (const std::string& name : Names()) {
    if (name == "versions.yaml") continue;
    EXPECT_TRUE(IsReplaceTemporary(name)) << name;
    temporaries.push_back(dir_.File(name));
  }
  ASSERT_EQ(temporaries.size(), 2u);

  // Names a replacement never gives, and nodes it never makes under a name it gives.
  std::vector<std::string> kept = {
      ".replace-0123456789ABCDEF.tmp",  ".replace-0123456789abcde.tmp",
      ".replace-0123456789abcdef0.tmp", ".replace-0123456789abcdeg.tmp",
      "x.replace-0123456789abcdef.tmp", ".replace-0123456789abcdef.tmp~",
      "replace-0123456789abcdef.tmp"};
  for (const std::string& name : kept) dir_.Write(name, "not ours");
  std::filesystem::create_directory(dir_.File(".replace-1111111111111111.tmp"));
  std::filesystem::create_symlink("versions.yaml", dir_.File(".replace-2222222222222222.tmp"));
  ASSERT_EQ(::mkfifo(dir_.File(".replace-3333333333333333.tmp").c_str(), 0600), 0);
  kept.insert(kept.end(), {".replace-1111111111111111.tmp", ".replace-2222222222222222.tmp",
                           ".replace-3333333333333333.tmp", "versions.yaml"});

  Result<std::vector<std::string>> removed = RemoveReplaceTemporaries(path);
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(sorted(*removed), sorted(temporaries));
  EXPECT_EQ(sorted(Names()), sorted(kept));
  EXPECT_EQ(ReadFile(path), "old");

  // Behind a link, the temporaries are where the file is replaced, not beside the link.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directories(dir_.File("store"));
  std::filesystem::create_symlink("store/versions.yaml", dir_.File("link.yaml"));
  dir_.Write("store/.replace-4444444444444444.tmp", "");
  dir_.Write(".replace-5555555555555555.tmp", "");
  removed = RemoveReplaceTemporaries(dir_.File("link.yaml"));
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(*removed, std::vector<std::string>{dir_.File("store/.replace-4444444444444444.tmp")});
  EXPECT_TRUE(std::filesystem::exists(dir_.File(".replace-5555555555555555.tmp")));
}

// Reading never waits in the open, nor does it take a terminal as the process's own: a fifo that
// nobody writes reads as empty at once, and a terminal is read, in a process that leads a session
// without one, without becoming its terminal.
TEST(ReadWholeFileTest, OpensWithoutWaitingOrTakingATerminal) {
  testing_support::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  Result<std::string> read =
      testing_support::WithoutWaitingOn(fifo, [&] { return ReadWholeFile(fifo, 1); });
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(*read, "");

  // Exits with 0 when read as it should be, 1 when the terminal became the process's own, and more
  // when a step on the way failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(2);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) ::_exit(3);
    // A line, then the end of the input (end-of-file, control-D, at the start of a line).
    if (::write(terminal, "line\n\x04", 6) != 6) ::_exit(4);
    Result<std::string> line = ReadWholeFile(::ptsname(terminal), 5);
    if (!line.ok() || *line != "line\n") ::_exit(5);
    ::_exit(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the reader's own";
}

// A directory's names come in byte order, without "." and "..", each time it is listed; what is not
// a directory is an "open" error on the path given.
TEST(ListDirectoryTest, NamesInByteOrderFromTheStart) {
  TempDir dir;
  for (const char* name : {"b", "a", ".hidden", "B"}) dir.Write(name, "");
  std::filesystem::create_directory(dir.File("sub"));
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0) << std::strerror(errno);
  const std::vector<std::string> all = {".hidden", "B", "a", "b", "sub"};
  for (int listing = 0; listing < 2; ++listing) {
    Result<std::vector<std::string>> names = ListDirectory(directory, "the directory");
    ASSERT_TRUE(names.ok()) << names.status().message();
    EXPECT_EQ(*names, all);
  }
  ::close(directory);

  const int file = ::open(dir.File("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0) << std::strerror(errno);
  Result<std::vector<std::string>> names = ListDirectory(file, "a file");
  ::close(file);
  EXPECT_EQ(names.status().message(), "open a file: Not a directory");
}

// Paths joined as they are written, whatever the directory ends in.
TEST(JoinPathTest, NoSlashDoubledAndNoDotKept) {
  struct Case {
    const char* directory;
    const char* joined;
  };
  for (const Case& c : {Case{".", "b"}, Case{"/", "/b"}, Case{"a", "a/b"}, Case{"a/", "a/b"},
                        Case{"/a/c", "/a/c/b"}}) {
    EXPECT_EQ(JoinPath(c.directory, "b"), c.joined) << c.directory;
  }
}

}  // namespace
}  // namespace support
