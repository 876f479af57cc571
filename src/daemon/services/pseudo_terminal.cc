#include "daemon/services/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "support/call_costs.h"
#include "support/files.h"
#include "support/threads.h"

namespace sysservd {

namespace {

using support::Result;
using support::Status;

constexpr const char* kMultiplexer = "/dev/ptmx";

// The system's text for an errno value, starting in lower case as errors in this system's texts do
// ("input/output error").
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A failed step: code 8 when the system was short of something (descriptors, terminals, memory,
// processes), as for any call refused for want of a resource.
Status StepError(std::string step, int err) {
  return Status(support::SystemErrorCode(err), fmt::format("{}: {}", step, ErrnoText(err)));
}

Status OpError(std::string_view op, std::string_view file, int err) {
  return StepError(fmt::format("{} {}", op, file), err);
}

Status ClosedError(std::string_view op) {
  return Status::Error(fmt::format("{} {}: file already closed", op, kMultiplexer));
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// Closes every descriptor from 3 on but `keep`, as login spawners do: the program gets none of what
// the daemon holds or was started with. One close_range per side of `keep` where the kernel has it
// (Linux 5.9 on); elsewhere one close for each number below `end`, above which no descriptor can
// be. Async-signal-safe: no allocation, no lock, no directory listing.
void CloseDescriptorsBut(int keep, int end) {
  const unsigned kept = static_cast<unsigned>(keep);
  if ((kept == 3 || close_range(3, kept - 1, 0) == 0) && close_range(kept + 1, ~0U, 0) == 0) return;
  for (int fd = 3; fd < end; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Runs in the child between fork and exec: only async-signal-safe calls. Reports a failing step's
// errno on `error_fd` and exits; on success the exec closes `error_fd`. The program starts with
// its terminal as standard input, output and error and no other descriptor, under `open_files`;
// `descriptors_end` is the daemon's soft open-file limit, past which no descriptor is open.
[[noreturn]] void RunChild(int slave, int error_fd, const char* path, char* const argv[],
                           char* const envp[], const rlimit& open_files, int descriptors_end) {
  // Keep both descriptors clear of 0..2, which the slave is about to take.
  if (error_fd < 3) error_fd = fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
  if (slave < 3) slave = fcntl(slave, F_DUPFD_CLOEXEC, 3);

  // The program starts with no blocked and no ignored signals, whatever this thread had.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &fallback, nullptr);

  if (slave >= 3 && error_fd >= 3 && setsid() >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0 &&
      dup2(slave, 0) == 0 && dup2(slave, 1) == 1 && dup2(slave, 2) == 2) {
    close(slave);
    CloseDescriptorsBut(error_fd, descriptors_end);
    if (setrlimit(RLIMIT_NOFILE, &open_files) == 0) execve(path, argv, envp);
  }
  int err = errno;
  if (error_fd >= 0) {
    ssize_t ignored = write(error_fd, &err, sizeof err);
    (void)ignored;
  }
  _exit(127);
}

// Waits for the child `pid` to exit and collects it.
void Collect(pid_t pid) {
  int ignored;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Null-terminated pointer arrays over strings that outlive them.
std::vector<char*> PointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// poll() over up to three descriptors, restarted after signals; a descriptor of -1 is ignored.
int PollRestarting(pollfd* fds, nfds_t count) {
  while (true) {
    int ready = poll(fds, count, -1);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

Result<std::string> LookPath(const std::string& name, std::string_view search_path) {
  auto not_found = [&] {
    return Status::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
      return Status::Error(fmt::format("exec: \"{}\": stat {}: {}", name, name, ErrnoText(errno)));
    }
    if (IsExecutableFile(name)) return name;
    return Status::Error(fmt::format("exec: \"{}\": {}", name, ErrnoText(EACCES)));
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Result<std::shared_ptr<PseudoTerminal>> PseudoTerminal::Start(const Command& command,
                                                               std::optional<WindowSize> size,
                                                               std::shared_ptr<ChildReaper> reaper,
                                                               const support::Budgets& budgets) {
  constexpr std::string_view kWhat = "terminal session";
  Result<support::Budget::Share> descriptors = budgets.descriptors->Take(
      support::kTerminalSession.descriptors + support::kTerminalStarting.descriptors, kWhat);
  if (!descriptors.ok()) return descriptors.status();
  // Given back on return.
  support::Budget::Share starting = descriptors->Split(support::kTerminalStarting.descriptors);
  Result<support::Budget::Share> tasks = budgets.tasks->TakeForLongWork(command.tasks, kWhat);
  if (!tasks.ok()) return tasks.status();

  int master = open(kMultiplexer, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return OpError("open", kMultiplexer, errno);
  auto fail = [&](Status status, std::initializer_list<int> fds) -> Result<std::shared_ptr<PseudoTerminal>> {
    CloseQuietly(master);
    for (int fd : fds) CloseQuietly(fd);
    return status;
  };
  if (grantpt(master) != 0) return fail(StepError("grantpt", errno), {});
  if (unlockpt(master) != 0) return fail(StepError("unlockpt", errno), {});
  char slave_name[64];
  if (int err = ptsname_r(master, slave_name, sizeof slave_name); err != 0) {
    return fail(StepError("ptsname", err), {});
  }
  int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(OpError("open", slave_name, errno), {});
  if (size.has_value()) {
    winsize ws = {};
    ws.ws_row = size->rows;
    ws.ws_col = size->cols;
    if (ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(OpError("ioctl", kMultiplexer, errno), {slave});
  }
  int hangup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (hangup_fd < 0) return fail(StepError("eventfd", errno), {slave});

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv = PointersTo(command.args);
  std::vector<char*> envp = PointersTo(command.env);
  // The program runs under the open-file limit the daemon started with, not the one it raised.
  rlimit open_files{};
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0) {
    return fail(StepError("getrlimit", errno), {slave, hangup_fd});
  }
  const int descriptors_end = static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, INT_MAX));
  open_files.rlim_cur = std::min(support::StartingOpenFileLimit(), open_files.rlim_max);
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return fail(StepError("pipe", errno), {slave, hangup_fd});
  pid_t pid = fork();
  if (pid == 0) {
    RunChild(slave, error_pipe[1], command.path.c_str(), argv.data(), envp.data(), open_files,
             descriptors_end);
  }
  int fork_errno = errno;
  close(slave);
  close(error_pipe[1]);
  if (pid < 0) {
    return fail(OpError("fork/exec", command.path, fork_errno), {error_pipe[0], hangup_fd});
  }
  // The exec closes the pipe's write end; a child that failed before it sends its errno.
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    Collect(pid);
    return fail(OpError("fork/exec", command.path, child_errno), {hangup_fd});
  }
  if (!reaper->Watch(pid, std::move(*tasks))) {
    // Nothing would collect the program: it is ended now, before anyone could use it.
    kill(pid, SIGKILL);
    Collect(pid);
    return fail(support::NoThreadFor("the child reaper"), {hangup_fd});
  }
  return std::shared_ptr<PseudoTerminal>(
      new PseudoTerminal(master, hangup_fd, std::move(reaper), std::move(*descriptors)));
}

PseudoTerminal::PseudoTerminal(int master, int hangup_fd, std::shared_ptr<ChildReaper> reaper,
                               support::Budget::Share descriptors)
    : hangup_fd_(hangup_fd),
      reaper_(std::move(reaper)),
      descriptors_(std::move(descriptors)),
      master_(master) {}

PseudoTerminal::~PseudoTerminal() {
  Close();
  close(hangup_fd_);
}

int PseudoTerminal::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return -1;
  users_++;
  return master_;
}

void PseudoTerminal::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  users_--;
  if (closed_ && users_ == 0 && master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

Result<PseudoTerminal::Wait> PseudoTerminal::AcquireWhenReady(short events, int stop_fd,
                                                               std::string_view op, int* master) {
  *master = Acquire();
  if (*master < 0) return ClosedError(op);
  pollfd fds[3] = {{stop_fd, POLLIN, 0}, {hangup_fd_, POLLIN, 0}, {*master, events, 0}};
  int ready = PollRestarting(fds, 3);
  int poll_errno = errno;
  // The stop descriptor wins over a ready master: what is not read stays for the next reader.
  Result<Wait> result = Wait::kReady;
  if (ready < 0) {
    result = Status::Error("poll: " + ErrnoText(poll_errno));
  } else if (fds[0].revents != 0) {
    result = Wait::kStopped;
  } else if (fds[1].revents != 0) {
    result = ClosedError(op);
  }
  if (!result.ok() || *result != Wait::kReady) Release();
  return result;
}

Result<size_t> PseudoTerminal::Read(char* buffer, size_t size, int stop_fd) {
  while (true) {
    int master;
    Result<Wait> waited = AcquireWhenReady(POLLIN, stop_fd, "read", &master);
    if (!waited.ok()) return waited.status();
    if (*waited == Wait::kStopped) return size_t{0};
    ssize_t n = read(master, buffer, size);
    int read_errno = errno;
    Release();
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Status::Error("EOF");
    if (read_errno == EAGAIN || read_errno == EINTR) continue;
    if (read_errno == EIO) reaper_->Nudge();  // the program has gone: collect it soon
    return OpError("read", kMultiplexer, read_errno);
  }
}

Status PseudoTerminal::Write(std::string_view data, int stop_fd, size_t* written) {
  const size_t size = data.size();
  Status result = WriteAll(data, stop_fd);  // leaves in `data` what was not written
  if (written != nullptr) *written = size - data.size();
  return result;
}

Status PseudoTerminal::WriteAll(std::string_view& data, int stop_fd) {
  while (!data.empty()) {
    int master;
    Result<Wait> waited = AcquireWhenReady(POLLOUT, stop_fd, "write", &master);
    if (!waited.ok()) return waited.status();
    if (*waited == Wait::kStopped) return Status(support::Code::kCancelled, "write stopped");
    ssize_t n = write(master, data.data(), data.size());
    int write_errno = errno;
    Release();
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (write_errno == EAGAIN || write_errno == EINTR)) continue;
    return OpError("write", kMultiplexer, n < 0 ? write_errno : EIO);
  }
  return Status();
}

Result<size_t> PseudoTerminal::WriteNow(std::string_view data) {
  int master = Acquire();
  if (master < 0) return ClosedError("write");
  size_t taken = 0;
  Status failed;
  while (taken < data.size()) {
    ssize_t n = write(master, data.data() + taken, data.size() - taken);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // no room now
    failed = OpError("write", kMultiplexer, n < 0 ? errno : EIO);
    break;
  }
  Release();
  if (!failed.ok()) return failed;
  return taken;
}

Status PseudoTerminal::Resize(WindowSize size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error(ErrnoText(EBADF));
  winsize ws = {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return Status::Error(ErrnoText(errno));
  return Status();
}

void PseudoTerminal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    eventfd_write(hangup_fd_, 1);  // wakes every Read and Write waiting on the master
    if (users_ == 0) {
      close(master_);
      master_ = -1;
    }
  }
  reaper_->Nudge();
}

bool PseudoTerminal::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Status PseudoTerminal::ReadAfterClose() { return ClosedError("read"); }

}  // namespace sysservd
