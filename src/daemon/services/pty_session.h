// PtySession: the terminal sessions service. The cloud starts a login on a new pseudo-terminal of
// the robot, attaches streams to it (keystrokes and window sizes in, terminal output out), lists
// the open sessions and closes them.
//
// One PtySession, with its own empty session table, serves one tunnel connection. When that
// connection ends, its owner calls CloseAll: nothing could reach those sessions any more.

#ifndef SYSSERVD_DAEMON_SERVICES_PTY_SESSION_H_
#define SYSSERVD_DAEMON_SERVICES_PTY_SESSION_H_

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/robot_pty.srv.h"
#include "daemon/services/child_reaper.h"
#include "daemon/services/pseudo_terminal.h"
#include "support/budget.h"
#include "support/status.h"
#include "support/uuid.h"

namespace sysservd {

// Every session runs the system's login program ("login", found through the daemon's PATH) for
// the user root, with the daemon's environment and TERM=xterm-256color.
//
// What sessions and attaches hold is taken from the budgets given at construction, and a session
// or attach that would go beyond them is refused with code 8 (as is one the system refuses a
// descriptor, a process or a thread): a session holds its terminal's descriptors (more while it
// starts) and its login's tasks until the login has been collected (support::kTerminalSession);
// an attach holds its wake-up descriptor and the threads of its two pumps
// (support::kTerminalAttach), and reads at most support::kTerminalInputReadAhead bytes of input
// ahead of what its login has taken.
//
// Thread-safe: calls may arrive on many threads at once. Not copyable. Hold it by shared_ptr (as
// registration does); it must outlive the calls it serves.
class PtySession : public robot_pty::PtyServiceServer {
 public:
  explicit PtySession(support::Budgets budgets);
  // Closes every session still open.
  ~PtySession() override;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // The service's own version stamp from its schema.
  support::Result<utils::ServiceVersion> GetVersion(rpc::CallContext& call,
                                                    const google::protobuf::Empty& request) override;
  // Starts a login on a new pseudo-terminal; window size from the request's `win` (each side cut
  // to 16 bits), or the terminal's default without one. The request's `envs` are not used. A call
  // that has ended (its peer or its tunnel gone) starts no login, and a session made while it
  // ended is closed at once: nobody could learn its id.
  support::Result<robot_pty::CreateSessionsResponse> CreateSession(
      rpc::CallContext& call, const robot_pty::CreateSessionsRequest& request) override;
  // Connects the stream to an existing session until either direction stops. The first message
  // must be ATTACH with the session id; then DATA, WINCH and CLOSE. A CLOSE message, or a terminal
  // that fails (the program has exited), closes the session; an attach that ends otherwise (a
  // failing stream, its call cancelled, its deadline passed, its window overrun, its tunnel gone)
  // leaves it open for a later attach. Terminal output is read only while it can be sent: what the
  // program writes after an attach ends waits in the terminal for the next one. Input goes with
  // its attach: what the program has not taken of a DATA message when the attach ends is dropped
  // (and logged, "Input dropped: <n> of <size> bytes not written"), as is whatever the call had not
  // delivered yet, so that a program that reads no input holds up no later attach. Messages are
  // read on while the program has not taken the input before them (up to the read-ahead bound), so
  // that a CLOSE behind such input still closes the session; a WINCH then takes effect at once.
  //
  // Closing the session (CloseSession, a CLOSE on another attach, CloseAll) ends the attach at
  // once with "read /dev/ptmx: file already closed", whatever it waits for: a send of output that
  // waits for window from a gateway that grants none is given up.
  support::Status AttachSession(robot_pty::PtyService_AttachSessionServer& stream) override;
  support::Result<robot_pty::ListSessionsResponse> ListSessions(
      rpc::CallContext& call, const google::protobuf::Empty& request) override;
  // Closes the session, and so ends its attaches.
  support::Result<robot_pty::CloseSessionResponse> CloseSession(
      rpc::CallContext& call, const robot_pty::CloseSessionRequest& request) override;

  // Closes every open session: the terminals are hung up, which ends their logins, and attaches to
  // them end. The table stays usable.
  void CloseAll();

 private:
  struct Session {
    timespec create_time;                      // wall clock
    std::shared_ptr<PseudoTerminal> terminal;  // shared with the attaches in progress
    // Ends each attach in progress, by its number; each must not block.
    std::map<uint64_t, std::function<void()>> attaches;
  };

  std::shared_ptr<PseudoTerminal> Find(const support::Uuid& id);
  // Enters an attach's `end` in the session, under a new number, until RemoveAttach; none when the
  // session is not open (any more).
  std::optional<uint64_t> AddAttach(const support::Uuid& id, std::function<void()> end);
  void RemoveAttach(const support::Uuid& id, uint64_t number);
  // Hangs the session's terminal up and removes it; "Session <id> Not Found" when absent.
  support::Status CloseById(const support::Uuid& id);
  // Hangs a session taken out of the table up, which ends its login, and ends its attaches.
  static void Hangup(const support::Uuid& id, Session& session);

  const std::string version_;                   // the service's stamp
  const support::Budgets budgets_;              // what sessions and attaches may hold
  const std::shared_ptr<ChildReaper> reaper_;   // collects the exited logins
  std::mutex mu_;                               // guards the members below; never held during I/O
  std::map<support::Uuid, Session> sessions_;
  uint64_t attaches_ = 0;                       // numbers the attaches
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_PTY_SESSION_H_
