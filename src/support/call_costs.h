// What each kind of call that a peer can open holds while it runs, in the units of the daemon's
// budgets (budget.h): tasks (threads, and the processes it starts) and descriptors (open files).
// Below them, what the peers of the daemon's gRPC connections may make gRPC hold in memory: the
// memory quotas of those connections.
//
// This table is the one place these figures are kept. Every place that takes a share of a budget
// takes it by an entry here, and a test opens each kind of call through the tunnel and counts what
// it really starts against its entry (daemon/tunnel_pass_test.cc). A change that makes a call hold
// one more thread, process or descriptor changes its entry too: a figure too low lets peers spend
// what the daemon keeps for itself, and one too high only refuses calls early.

#ifndef SYSSERVD_SUPPORT_CALL_COSTS_H_
#define SYSSERVD_SUPPORT_CALL_COSTS_H_

#include <chrono>
#include <cstddef>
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
// The largest ArmControl request the relay passes on, as sent: a request is a few joint actions, a
// timestamp, an ack and three short texts, about 100 bytes, and this leaves room for fields a newer
// cloud adds. A larger one ends its call with code 8: the relay would otherwise hold whatever the
// tunnel lets a message be (a gateway's requests of just under 4 MiB to an arm server that read
// none took the daemon past 1 GiB).
inline constexpr size_t kArmControlRequest = 4 << 10;
// What an arm-control relay's requests waiting for the arm server may hold in memory, as each
// request holds it (its message, its texts and its actions), beside the count of them
// (ArmControlProxyServer::kQueueCapacity, a thousand). A request of the usual 100 bytes holds some
// 300 once parsed (280 measured), so the count binds first for such requests; this binds for larger
// ones (some 90 of kArmControlRequest). Past either the cloud's stream is held back.
inline constexpr size_t kArmRelayQueueBytes = 384 << 10;

// A video session heartbeat, which outlives the call that starts it: its own thread, the poller
// of its session-state stream, the receiver and the sender.
inline constexpr CallCost kVideoHeartbeat{.tasks = 4};
// The largest opening request (OpenStreamVideo) that starts a heartbeat, as sent: a session id, a
// token and a resolution, about 100 bytes, and room for fields a newer cloud adds. A heartbeat holds
// its opening request for as long as it runs (it opens the stream with it, and closes the stream by
// its ids); a larger one is refused with code 8, so that what heartbeats hold grows with their count
// by this at most, not by what the tunnel lets a message be.
inline constexpr size_t kVideoOpenRequest = 4 << 10;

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
// The input an attach reads ahead of what its login has taken: the receive window the tunnel grants
// a call. A login that takes no input thus holds at most this much of it in the daemon (and as much
// again in the call's own queue), and a CLOSE sent behind no more than that is still read.
inline constexpr size_t kTerminalInputReadAhead = 64 * 1024;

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

// How long the local data-sync server waits for a unary call's request to come whole after its
// headers (rpc::HostLimits::request_within); past it the call is ended (code 4). A client sends the
// request with the headers, in the same write: its requests are a few bytes. Only a client that
// stops between the two waits at all, and five seconds leaves room for one that a loaded robot does
// not schedule for a second or two (or whose frames a proxy delays). A client that holds requests
// back holds its calls, and so its connection's place, no longer than this.
inline constexpr std::chrono::seconds kSyncServerRequestWithin{5};

// What the calls of one connection to the local data-sync server may cost (rpc::CallBounds): a
// connection with more open than the server runs and keeps waiting, or that opens them faster than a
// burst of as many and then the rate below, is shut down, which ends all its calls at once. The
// robot's software makes a few calls at a time; the rate is some ten times what one connection of the
// data-sync benchmark opens. What the relay in front of gRPC holds each connection to besides (its
// share of the calls, the frames gRPC answers, queues or keeps) is said in rpc/stream_counter.h.
inline constexpr int64_t kSyncServerCallsOpenPerConnection = kSyncServerCalls + kSyncServerWaitingCalls;
inline constexpr int64_t kSyncServerCallsPerSecondPerConnection = 5000;

// A connection to a server of the daemon's own (the local data-sync port), whatever calls it
// carries, while it is open: its socket, which the relay reads and writes, and the two ends of the
// socket pair between the relay and gRPC (rpc/relay.h).
inline constexpr CallCost kServedConnection{.descriptors = 3};

// The connections the local data-sync server keeps open at once, each a kServedConnection, and
// no more than an eighth of the open-file limit (SyncServerConnections, budget.h); beyond them a
// new connection takes the place of one with no call in a handler, or is closed
// (rpc/connection_table.h). Kept out of the cloud's budgets like its calls: however many
// connections local clients open, the tunnel keeps its connection and terminal sessions their
// descriptors. The robot's software keeps a few open.
inline constexpr int64_t kSyncServerConnections = 64;

// The longest an install at the robot's OTA server may take, from the daemon's Install call to its
// answer. The OTA server answers when it likes (once the update is fetched, or once it is written),
// and the daemon cannot see into it: this is a choice. While an install is younger, a trigger joins
// it; an older one no longer holds triggers back, and the next trigger starts a new install (the
// old one goes on: nothing cancels it). Half an hour is meant to be well past a whole update on a
// slow link, and still lets the cloud's next trigger through within the half hour when the OTA
// server has lost an install while its connection lives on, which no keepalive sees (nor one that
// dies after the two pings that follow the request, OtaChannelArguments: the next install's pings
// find it). Too short a bound costs a second Install while the first still runs, as every trigger
// made one before the daemon asked for one install at a time; too long a one delays an update.
inline constexpr std::chrono::minutes kOtaInstallLongest{30};

// The installs the OTA server may leave unanswered at once: past kOtaInstallLongest each holds only
// its call on the OTA server's connection (no thread; gRPC's state of one call), until the OTA
// server answers or the connection fails. Three in a row, an hour and a half, show an OTA server
// that answers no install: a trigger beyond them is refused at once rather than adding a call it
// will not answer.
inline constexpr int kOtaInstallsUnanswered = 3;

// The peers the daemon dials, each on a channel of its own with a memory quota of its own
// (support::Dial, DialledPeerQuota in endpoint.h).
enum class DialledPeer {
  kTunnelGateway,   // the cloud's tunnel gateway: one stream, carrying the calls the cloud opens
  kOtaServer,       // the robot's OTA server: Install
  kConfigServer,    // the cloud's configuration server: GetConfigsByRobotId
  kApiServer,       // the cloud's robot API server: GetBoardInfo, for the data-sync server's calls
  kArmServer,       // the robot's arm-control server: an ArmControl stream for each relay
  kVideoServer,     // the robot's video server: opening, changing and closing its stream
  kSessionManager,  // the cloud's session manager: an UpdateSessionState stream for each heartbeat
};

// What a peer the daemon dials may make gRPC hold for it at once: the memory quota of its channel.
// gRPC checks a message's size only once the whole message has come, and opens its flow-control
// window to whatever length the sender declares: without a quota a gateway's 300 MB message was
// taken in whole on every tunnel (VmHWM 394 MB), and a configuration server's 1000 MB answer ended
// the daemon. Once what a channel's connection holds passes its quota, gRPC ends a call of it (code
// 8, "Buffers full", which Dial's channels tell as the quota's refusal) and the daemon goes on: the
// call whose message was refused fails (and a call open while the rest of that message still comes
// in, to be dropped, may fail with it), later calls are served, the tunnel is dialled again. gRPC
// also shrinks the windows it grants as the quota fills.
//
// A quota is what gRPC holds for the connection itself, and for each call open on it at once what
// its peer may rightly send ahead of the daemon's reader: a reply of the size its schema gives it,
// or on a stream what the stream's window lets in. A figure too low ends calls that a peer made
// rightly (gRPC picks the call to end at random among the connection's), one too high only lets a
// peer in the wrong make the daemon hold more before its call is refused.

// What gRPC holds for a connection besides its calls' messages: the buffers it reads into, which
// grow with the reads and stay (3.6 MiB still held after a 4 MiB reply), and each call's own state
// (1000 calls with a small reply waiting: 240 KiB). Measured on a stock client's channel with a
// quota (`grpc::ResourceQuota`, gRPC 1.51): a fresh connection's first 4 MiB reply was served with
// 5 MiB in all, 20 times in 20.
inline constexpr size_t kDialledConnectionMemory = 4 << 20;

// What the peer of a stream may send ahead of the daemon's reader while its messages are smaller:
// HTTP/2's initial window, which gRPC grants each stream. Past it, gRPC's window for the whole
// connection binds them together. Measured, streams whose peer sent 200 KB each that the client
// did not read: 90 streams made gRPC hold 2.3 to 2.8 MiB, 256 4 to 8.6 MiB, 1000 (100 KB each) 11
// to 15 MiB.
inline constexpr size_t kStreamWindow = 64 << 10;

// A reply of a few fields (ids, a flag, a result code), with room for fields a newer peer adds.
inline constexpr size_t kSmallReply = 4 << 10;

// The configuration server's answer carries the text of every file it configures: as large as
// gRPC lets a reply be (its receive limit, 4 MiB). gRPC reads such a message into buffers as large
// again (the connection's read buffers grow with the reads), so the one sync in flight at a time
// (ConfigSync runs one) counts twice: measured, the first 4 MiB reply 200 ms after a refused 300 MB
// one was refused too with 10 MiB in all 3 times in 100, with 12 MiB never in 150.
inline constexpr size_t kConfigServerReply = 4 << 20;

// The largest request message the local data-sync server takes (rpc::HostLimits::request_bytes):
// its requests are an Empty or an enum, a few bytes, and this leaves room for fields a newer client
// adds. gRPC ends a call whose request is larger with code 8 before a handler reads it. Without it a
// handler would parse whatever gRPC lets in (4 MiB): an Empty read from 4 MiB of unknown fields
// takes many times that, and 8 connections sending such requests in DATA frames of 1 KiB took the
// daemon to 177 MiB in 30 s, where with it they leave it at 43 MiB (what gRPC takes in before it
// checks the size is within the quota below).
inline constexpr size_t kSyncServerRequest = 4 << 10;

// What the local data-sync server's connections may make gRPC hold at once: the memory quota of
// its server (rpc::HostLimits::memory_bytes). gRPC's server, too, takes in a request whole before it checks
// its size: one local client's 300 MB request took the daemon to 310 MiB, four at once on one
// connection past 1 GiB; the relay (rpc/relay.h) bounds the calls a connection opens, not what one
// call sends. The service's requests are a few fields each: the quota holds a connection's read
// buffers as a dialled one's, a request for each call the server runs or keeps waiting, and a
// stream's window of data from each connection it keeps. Past it gRPC ends a call of a connection
// (code 8), and the server goes on.
inline constexpr size_t kSyncServerQuota = kDialledConnectionMemory +
                                           (kSyncServerCalls + kSyncServerWaitingCalls) * kSyncServerRequest +
                                           kSyncServerConnections * kStreamWindow;

// The tunnel's one stream carries the frames of every call the cloud opens in it, each frame at
// most a call's window of data (tunnel/flow_control.h: 64 KiB under REVISION_ONE, a 16 KiB chunk
// under REVISION_ZERO) with its headers. The robot's reading thread takes frames as they come and
// holds what each call has not read in the call's own queue, in the daemon's memory; gRPC holds
// only the frames that thread has not taken yet, and no more than the stream's window lets the
// gateway send ahead of it: a window gRPC sizes by the link's measured bandwidth-delay product,
// and shrinks as the quota fills. That thread waits, and gRPC holds most, when a call under
// REVISION_ZERO has a frame its handler has not taken: measured with such a handler asleep while
// the gateway sent twice the quota behind it (daemon/tunnel_pass_test.cc), 4 MiB was refused in 4
// runs of 5, 8 MiB in none of 5; this is twice that (refused in none of 30, on one core too). The
// bulk echo's throughput (bench/) was the same with 4 to 32 MiB as with none.
inline constexpr size_t kTunnelGatewayQuota = 16 << 20;

}  // namespace support

#endif  // SYSSERVD_SUPPORT_CALL_COSTS_H_
