#include "daemon/services/pty_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "rpc/context.h"
#include "support/call_costs.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/threads.h"

extern char** environ;

namespace sysservd {

namespace {

using robot_pty::PtyMsg;
using support::Result;
using support::Status;
using support::Uuid;
namespace log = support::log;

constexpr const char* kLoginProgram = "login";
constexpr const char* kLoginUser = "root";
constexpr const char* kTerminalType = "TERM=xterm-256color";
// Terminal output goes out in reads of at most this many bytes, one DATA message each.
constexpr size_t kOutputChunk = 1024;
// How long an ending attach waits for its output pump before ending the call's context.
constexpr std::chrono::milliseconds kPumpGrace{1000};

std::string PtyServiceVersion() {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("cloud/robot_pty.proto");
  const google::protobuf::ServiceDescriptor* service =
      file == nullptr ? nullptr : file->FindServiceByName("PtyService");
  return service == nullptr ? std::string() : support::ServiceVersionOf(*service);
}

Status NotFound(const Uuid& id) { return Status::Error(fmt::format("Session {} Not Found", id)); }

WindowSize ToWindowSize(const robot_pty::WinSize& win) {
  return WindowSize{static_cast<uint16_t>(win.rows() & 0xffff),
                    static_cast<uint16_t>(win.cols() & 0xffff)};
}

// The login for root, with the daemon's environment and the terminal type (which replaces any
// TERM of the daemon's own).
Result<Command> LoginCommand() {
  const char* search_path = std::getenv("PATH");
  Result<std::string> path = LookPath(kLoginProgram, search_path == nullptr ? "" : search_path);
  if (!path.ok()) return path.status();
  Command command;
  command.path = std::move(*path);
  command.args = {kLoginProgram, kLoginUser};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (!variable.starts_with("TERM=")) command.env.emplace_back(variable);
  }
  command.env.emplace_back(kTerminalType);
  command.tasks = support::kTerminalSession.tasks;
  return command;
}

// What a pump reports when it stops on its own.
struct PumpResult {
  Status err;                  // may be OK
  bool close_session = false;  // whether the session is to be closed
};

// What one attach's thread and its two pumps share. The input pump reads the stream and the
// attach's own thread writes what it read to the terminal, so that a login that takes no input
// holds up only that write: a CLOSE behind such input is still read, and closes the session.
// Each of the three reports one result or none, kept until the attach's thread looks; `done` and
// the wake descriptor tell them to stop.
class AttachState {
 public:
  enum Part { kInput = 0, kWrite = 1, kOutput = 2 };

  // `call`: the context of the attach's call.
  explicit AttachState(std::shared_ptr<rpc::Context> call)
      : call_(std::move(call)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_errno_(errno) {}
  ~AttachState() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  AttachState(const AttachState&) = delete;
  AttachState& operator=(const AttachState&) = delete;

  // OK, or why the wake-up descriptor could not be made.
  Status usable() const {
    if (wake_fd_ >= 0) return Status();
    return Status(support::SystemErrorCode(wake_errno_),
                  "eventfd: cannot make the attach's wake-up descriptor: " +
                      std::system_category().message(wake_errno_));
  }
  bool done() const { return done_.load(); }
  // Readable once the attach has ended: terminal waits poll it.
  int wake_fd() const { return wake_fd_; }

  // Called once by each part as it stops, with its result or none. Never blocks. A result ends
  // the attach at once, so that the output pump reads no more terminal output for it.
  void Stopped(Part part, std::optional<PumpResult> result) {
    if (result) Finish();
    std::lock_guard<std::mutex> lock(mu_);
    results_[part] = std::move(result);
    stopped_[part] = true;
    changed_.notify_all();
  }
  bool HasStopped(Part part) {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_[part];
  }
  // Waits up to `timeout` for `part` to stop; whether it has.
  bool WaitStopped(Part part, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return stopped_[part]; });
  }

  // The input pump's side of the input: adds `data` to what waits for the terminal, once less than
  // support::kTerminalInputReadAhead bytes wait. Until then the pump takes no more messages, and so
  // grants the gateway no more window. False, adding nothing, when the attach ended first.
  bool QueueInput(std::string_view data) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return done() || input_.size() < support::kTerminalInputReadAhead; });
    if (done()) return false;
    input_.append(data);
    changed_.notify_all();
    return true;
  }
  // The writer's side: waits for input, or for the attach to end or the input pump to stop; then
  // appends to `pending` all the input waiting, if the attach goes on. False, taking nothing, once
  // it has ended or no input will come.
  bool TakeInput(std::string& pending) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return done() || stopped_[kInput] || !input_.empty(); });
    if (done() || input_.empty()) return false;
    pending.append(input_);
    input_.clear();
    changed_.notify_all();
    return true;
  }
  // Appends to `pending` the input waiting, without waiting for any; how many bytes.
  size_t TakeWaitingInput(std::string& pending) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t size = input_.size();
    pending.append(input_);
    input_.clear();
    changed_.notify_all();
    return size;
  }

  // The first result reported, by priority: the input pump's, the writer's, the output pump's; else
  // the reason End gave; {OK, no close} when the pumps stop without one.
  PumpResult WaitForChannels() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] {
      return results_[kInput] || results_[kWrite] || results_[kOutput] || ended_ ||
             (stopped_[kInput] && stopped_[kOutput]);
    });
    for (const std::optional<PumpResult>& result : results_) {
      if (result) return *result;
    }
    if (ended_) return *ended_;
    return PumpResult{};
  }

  // Ends the attach from outside, with `why`, whatever its parts wait for. Ending the call's
  // context is the one way that releases them all: a send waiting for window, a receive, and
  // through the wake descriptor a terminal wait. Never blocks.
  void End(Status why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ended_) ended_ = PumpResult{std::move(why), false};
    }
    Finish();
    call_->Cancel();
  }

  void Finish() {
    done_.store(true);
    Wake();
    // Under the lock, so that a wait that has just found the attach going on cannot miss it.
    std::lock_guard<std::mutex> lock(mu_);
    changed_.notify_all();
  }
  // Ends terminal waits only. Used when the call itself has ended: the input pump's receive fails
  // then and reports why.
  void Wake() { eventfd_write(wake_fd_, 1); }

 private:
  const std::shared_ptr<rpc::Context> call_;
  std::atomic<bool> done_{false};
  const int wake_fd_;
  const int wake_errno_;  // of making wake_fd_, when that failed
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<PumpResult> results_[3];
  bool stopped_[3] = {false, false, false};
  std::optional<PumpResult> ended_;  // given by End
  std::string input_;                // read from the stream, not yet taken by the writer
};

// Runs a function when it goes, unless Run has run it before.
class Deferred {
 public:
  explicit Deferred(std::function<void()> run) : run_(std::move(run)) {}
  ~Deferred() { Run(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void Run() {
    if (run_) std::exchange(run_, nullptr)();
  }

 private:
  std::function<void()> run_;
};

// Terminal → stream. Reads only while the attach lasts (the wake descriptor ends a wait before
// anything is read), and whatever it has read it sends.
void PumpOutput(const std::string& id, PseudoTerminal& terminal,
                robot_pty::PtyService_AttachSessionServer& stream, AttachState& state) {
  std::array<char, kOutputChunk> buffer;
  std::optional<PumpResult> result;
  while (!state.done()) {
    Result<size_t> got = terminal.Read(buffer.data(), buffer.size(), state.wake_fd());
    if (!got.ok()) {
      log::Printf("PTY({}) Output read fail: {}", id, got.status());
      result = PumpResult{got.status(), true};
      break;
    }
    if (*got == 0) break;  // the attach or its call ended
    PtyMsg message;
    message.set_type(PtyMsg::DATA);
    message.set_data(buffer.data(), *got);
    if (Status sent = stream.Send(message); !sent.ok()) {
      if (state.done()) break;  // released because the attach ended
      log::Printf("PTY({}) Output write fail: {}", id, sent);
      result = PumpResult{sent, false};
      break;
    }
  }
  if (!result) log::Printf("PTY({}) Output exit", id);
  state.Stopped(AttachState::kOutput, std::move(result));
}

// Stream → the input waiting for the terminal. Window sizes are set as they come, ahead of input
// that still waits: a resize never blocks.
void PumpInput(const std::string& id, PseudoTerminal& terminal,
               robot_pty::PtyService_AttachSessionServer& stream, AttachState& state) {
  std::optional<PumpResult> result;
  while (!state.done()) {
    PtyMsg message;
    if (Status received = stream.Recv(&message); !received.ok()) {
      if (state.done()) break;  // released because the attach ended
      log::Printf("PTY({}) Input read fail: {}", id, received);
      result = PumpResult{received, false};
      break;
    }
    if (state.done()) break;
    if (message.type() == PtyMsg::DATA) {
      if (!state.QueueInput(message.data())) break;
    } else if (message.type() == PtyMsg::WINCH) {
      if (!message.has_win()) continue;  // no size given: keep the current one
      if (Status resized = terminal.Resize(ToWindowSize(message.win())); !resized.ok()) {
        log::Printf("PTY({}) Input resize fail: {}", id, resized);
        result = PumpResult{resized, true};
        break;
      }
    } else if (message.type() == PtyMsg::CLOSE) {
      log::Printf("PTY({}) Input read end", id);
      result = PumpResult{rpc::EndOfStream(), true};
      break;
    } else {
      log::Printf("PTY({}) Input Not Support Type", id);
      result = PumpResult{Status::Error("Input Not Support Type"), false};
      break;
    }
  }
  if (!result) log::Printf("PTY({}) Input exit", id);
  state.Stopped(AttachState::kInput, std::move(result));
}

// The input waiting → terminal, on the attach's own thread, until the attach ends. Then what the
// terminal takes at once still goes in (keystrokes sent just before a CLOSE or the end of the
// stream), and the rest is dropped: input goes with its attach.
void WriteInput(const std::string& id, PseudoTerminal& terminal, AttachState& state, rpc::Context& call) {
  std::optional<PumpResult> result;
  std::string rest;    // of the input taken, what the terminal has not taken yet
  size_t rest_of = 0;  // the size of the input `rest` is left of
  while (state.TakeInput(rest)) {
    rest_of = rest.size();
    size_t taken = 0;
    Status written = terminal.Write(rest, state.wake_fd(), &taken);
    rest.erase(0, taken);
    if (written.ok()) continue;
    if (written.code() != support::Code::kCancelled) {
      // The terminal failed (the login has gone) or was closed: nothing more goes in.
      if (!state.done()) {
        log::Printf("PTY({}) Input write fail: {}", id, written);
        result = PumpResult{written, true};
      }
      state.Stopped(AttachState::kWrite, std::move(result));
      return;
    }
    // Stopped by the wake descriptor: the attach has ended, or its call has (a cancel, its
    // deadline, a fault of its peer, the end of its tunnel).
    if (!state.done()) result = PumpResult{call.Err(), false};
    break;
  }
  if (rest.empty()) rest_of = 0;
  rest_of += state.TakeWaitingInput(rest);
  if (!rest.empty()) {
    Result<size_t> taken = terminal.WriteNow(rest);
    if (taken.ok()) rest.erase(0, *taken);
  }
  if (!rest.empty()) {
    log::Printf("PTY({}) Input dropped: {} of {} bytes not written, the attach ended", id, rest.size(),
                rest_of);
  }
  state.Stopped(AttachState::kWrite, std::move(result));
}

}  // namespace

PtySession::PtySession(support::Budgets budgets)
    : version_(PtyServiceVersion()), budgets_(std::move(budgets)), reaper_(std::make_shared<ChildReaper>()) {}

PtySession::~PtySession() { CloseAll(); }

Result<utils::ServiceVersion> PtySession::GetVersion(rpc::CallContext& call,
                                                     const google::protobuf::Empty& request) {
  utils::ServiceVersion reply;
  reply.set_version(version_);
  return reply;
}

Result<robot_pty::CreateSessionsResponse> PtySession::CreateSession(
    rpc::CallContext& call, const robot_pty::CreateSessionsRequest& request) {
  // A call that ended while it waited for its turn (its tunnel went) has nobody to give a session.
  if (call.Done()) return call.Err();
  Result<Command> command = LoginCommand();
  if (!command.ok()) return command.status();
  std::optional<WindowSize> size;
  if (request.has_win()) size = ToWindowSize(request.win());
  Result<std::shared_ptr<PseudoTerminal>> terminal = PseudoTerminal::Start(*command, size, reaper_, budgets_);
  if (!terminal.ok()) return terminal.status();

  const Uuid id = Uuid::NewRandom();
  Session session;
  clock_gettime(CLOCK_REALTIME, &session.create_time);
  session.terminal = std::move(*terminal);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.emplace(id, std::move(session));
  }
  // Checked once the session is in the table: a call that ends from now on ends after it was
  // inserted, so whoever ends the calls and then closes the table (the tunnel pass) closes it too.
  if (call.Done()) {
    (void)CloseById(id);  // absent if the table was closed meanwhile
    return call.Err();
  }
  robot_pty::CreateSessionsResponse reply;
  reply.set_result(robot_pty::SUCCESS);
  *reply.mutable_sessionid() = support::FromUUID(id);
  return reply;
}

Status PtySession::AttachSession(robot_pty::PtyService_AttachSessionServer& stream) {
  // Taken before the first message, which the peer may hold back for as long as it likes: an
  // attach that waits for it is work held for long too, and leaves the short calls their room.
  constexpr std::string_view kWhat = "terminal attach";
  Result<support::Budget::Share> descriptors =
      budgets_.descriptors->Take(support::kTerminalAttach.descriptors, kWhat);
  if (!descriptors.ok()) return descriptors.status();
  Result<support::Budget::Share> tasks = budgets_.tasks->TakeForLongWork(support::kTerminalAttach.tasks, kWhat);
  if (!tasks.ok()) return tasks.status();

  PtyMsg first;
  if (Status received = stream.Recv(&first); !received.ok()) return received;
  if (first.type() != PtyMsg::ATTACH) return Status::Error("Not ATTACH TYPE");
  if (!first.has_sessionid()) return Status::Error("No Sessionid");
  Result<Uuid> id = support::ToUUID(&first.sessionid());
  if (!id.ok()) return id.status();
  std::shared_ptr<PseudoTerminal> terminal = Find(*id);
  if (terminal == nullptr) return NotFound(*id);
  auto shared_state = std::make_shared<AttachState>(stream.context().context());
  AttachState& state = *shared_state;
  if (Status usable = state.usable(); !usable.ok()) return usable;
  // A call that ends (the peer went away) stops the output pump before it reads anything more.
  rpc::AfterDoneScope wake_on_end(stream.context().context(), [&state] { state.Wake(); });
  // Closing the session ends the attach. (The session may still hold this for a moment after the
  // attach has ended: it holds it weakly.)
  std::optional<uint64_t> number = AddAttach(*id, [attach = std::weak_ptr<AttachState>(shared_state)] {
    if (std::shared_ptr<AttachState> live = attach.lock()) live->End(PseudoTerminal::ReadAfterClose());
  });
  if (!number) return NotFound(*id);
  Deferred leave([&] { RemoveAttach(*id, *number); });
  const std::string name = id->String();
  std::optional<std::thread> input = support::TryStartThread(
      [&] { PumpInput(name, *terminal, stream, state); });
  if (!input) return support::NoThreadFor("the terminal's input pump");
  std::optional<std::thread> output = support::TryStartThread(
      [&] { PumpOutput(name, *terminal, stream, state); });
  if (!output) {
    // The input pump may be waiting for a message: ending the call's context releases it.
    state.Finish();
    stream.context().context()->Cancel();
    input->join();
    return support::NoThreadFor("the terminal's output pump");
  }

  WriteInput(name, *terminal, state, *stream.context().context());
  PumpResult result = state.WaitForChannels();
  state.Finish();
  // From here on the attach ends by itself: closing the session (below, or anyone's close) must
  // not cut short the send of its last output.
  leave.Run();
  if (!result.err.ok()) log::Infof("PTY({}) Input or Output exit: {}", name, result.err);
  // A terminal that was closed meanwhile (CloseSession, CloseAll) has nothing left to close.
  if (result.close_session && !terminal->closed()) {
    if (Status closed = CloseById(*id); !closed.ok()) {
      log::Infof("PTY({}) CloseSession fail: {}", name, closed);
    }
  }
  // The pumps use the stream, so both stop before the call ends. The output pump's terminal waits
  // end with Finish, but a send of its last output may be waiting for window from a gateway that
  // no longer reads: after a moment, ending the call's context releases that too. An input pump
  // still waiting for a message is released the same way.
  if (!state.WaitStopped(AttachState::kOutput, kPumpGrace)) stream.context().context()->Cancel();
  output->join();
  if (!state.HasStopped(AttachState::kInput)) stream.context().context()->Cancel();
  input->join();
  return result.err;
}

Result<robot_pty::ListSessionsResponse> PtySession::ListSessions(
    rpc::CallContext& call, const google::protobuf::Empty& request) {
  robot_pty::ListSessionsResponse reply;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, session] : sessions_) {
    robot_pty::Session* listed = reply.add_activesessions();
    *listed->mutable_sessionid() = support::FromUUID(id);
    listed->mutable_create_time()->set_seconds(session.create_time.tv_sec);
    listed->mutable_create_time()->set_nanos(static_cast<int32_t>(session.create_time.tv_nsec));
  }
  return reply;
}

Result<robot_pty::CloseSessionResponse> PtySession::CloseSession(
    rpc::CallContext& call, const robot_pty::CloseSessionRequest& request) {
  Result<Uuid> id = support::ToUUID(request.has_sessionid() ? &request.sessionid() : nullptr);
  if (!id.ok()) return id.status();
  if (Status closed = CloseById(*id); !closed.ok()) return closed;
  robot_pty::CloseSessionResponse reply;
  reply.set_result(robot_pty::SUCCESS);
  return reply;
}

void PtySession::CloseAll() {
  std::map<Uuid, Session> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open.swap(sessions_);
  }
  for (auto& [id, session] : open) Hangup(id, session);
}

std::shared_ptr<PseudoTerminal> PtySession::Find(const Uuid& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second.terminal;
}

std::optional<uint64_t> PtySession::AddAttach(const Uuid& id, std::function<void()> end) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  const uint64_t number = ++attaches_;
  found->second.attaches.emplace(number, std::move(end));
  return number;
}

void PtySession::RemoveAttach(const Uuid& id, uint64_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = sessions_.find(id);
  if (found != sessions_.end()) found->second.attaches.erase(number);
}

Status PtySession::CloseById(const Uuid& id) {
  Session closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return NotFound(id);
    closed = std::move(found->second);
    sessions_.erase(found);
  }
  Hangup(id, closed);
  return Status();
}

void PtySession::Hangup(const Uuid& id, Session& session) {
  session.terminal->Close();
  for (auto& [number, end] : session.attaches) end();
  log::Infof("PTY({}) Closed", id);
}

}  // namespace sysservd
