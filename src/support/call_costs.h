// What each kind of call that a peer can open holds while it runs, in the units of the daemon's
// budgets (budget.h): tasks (threads, and the processes it starts) and descriptors (open files).
//
// This table is the one place these figures are kept. Every place that takes a share of a budget
// takes it by an entry here, and a test opens each kind of call through the tunnel and counts what
// it really starts against its entry (daemon/tunnel_pass_test.cc). A change that makes a call hold
// one more thread, process or descriptor changes its entry too: a figure too low lets peers spend
// what the daemon keeps for itself, and one too high only refuses calls early.

#ifndef SYSSERVD_SUPPORT_CALL_COSTS_H_
#define SYSSERVD_SUPPORT_CALL_COSTS_H_

#include <cstdint>

namespace support {

struct CallCost {
  int64_t tasks = 0;
  int64_t descriptors = 0;
  bool operator==(const CallCost&) const = default;
};

// Any call served on a thread of its own, carried by the tunnel or on the local data-sync port:
// its handler's thread, until the handler returns.
inline constexpr CallCost kServedCall{.tasks = 1};

// An arm-control relay, beside its call's thread: the forwarder, the response pump and the poller
// of its stream to the arm server. The stream shares the arm server's connection: no descriptor.
inline constexpr CallCost kArmRelay{.tasks = 3};

// A video session heartbeat, which outlives the call that starts it: its own thread, the poller
// of its session-state stream, the receiver and the sender.
inline constexpr CallCost kVideoHeartbeat{.tasks = 4};

// A terminal session, which outlives the call that makes it: its login's processes (the login and
// the shell it starts and waits for) until they have been collected, and its terminal's master and
// the descriptor that wakes the terminal's waits when it closes.
inline constexpr CallCost kTerminalSession{.tasks = 2, .descriptors = 2};
// What a terminal session holds besides while it starts: the slave and the two ends of the pipe
// that reports a failed exec.
inline constexpr CallCost kTerminalStarting{.descriptors = 3};

// An attach to a terminal session, beside its call's thread: its two pumps and its wake-up
// descriptor.
inline constexpr CallCost kTerminalAttach{.tasks = 2, .descriptors = 1};

// The most that work holding its tasks for as long as a peer likes (a relay, a heartbeat, a terminal
// session and its attaches) leaves free for short calls (a ping, a session list or close): half
// the cloud's budget, at least one task, at most this (support::BudgetsWithin). A peer that fills
// the budget with such work still has its pings answered and its sessions closed.
inline constexpr int64_t kTasksLeftForShortCalls = 64;

// The most calls the local data-sync server serves at once, each a kServedCall; more are answered
// with code 8. Fewer under a task limit too small to leave the cloud's calls as many besides
// (support::BudgetsWithin). A bound of its own, apart from the budgets of the cloud's calls and
// kept out of them: the robot's software makes a few calls at a time, a flood of the cloud's calls
// must not lock board activation out, and a local peer that opens many must not take the threads
// the rest of the daemon needs.
inline constexpr int64_t kSyncServerCalls = 64;

// The unary calls the local data-sync server keeps waiting for their request (rpc::HostLimits::
// waiting_calls). They hold no task, but gRPC holds some 20 KiB for each while its client keeps the
// request back; past the bound a new one ends the oldest, so a local client that opens them without
// end keeps some 5 MiB held, and the next caller is served.
inline constexpr int64_t kSyncServerWaitingCalls = 256;

// A connection to a server of the daemon's own (the local data-sync port), whatever calls it
// carries: the descriptor gRPC holds for it while it is open.
inline constexpr CallCost kServedConnection{.descriptors = 1};

// The connections the local data-sync server keeps open at once, each a kServedConnection, and
// no more than an eighth of the open-file limit (SyncServerConnections, budget.h); beyond them a
// new connection takes the place of one that has started no call, or is closed
// (rpc/connection_table.h). Kept out of the cloud's budgets like its calls: however many
// connections local clients open, the tunnel keeps its connection and terminal sessions their
// descriptors. The robot's software keeps a few open.
inline constexpr int64_t kSyncServerConnections = 64;

}  // namespace support

#endif  // SYSSERVD_SUPPORT_CALL_COSTS_H_
