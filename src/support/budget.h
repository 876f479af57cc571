// Budget: how much of one resource (threads and processes, open descriptors) the work that peers
// ask for may hold at once, so that no peer, however many calls it opens, can make the daemon
// spend what the system grants the whole process.
//
// Work takes a share before it spends (a relay its threads, a terminal session its descriptors and
// its login's processes) and holds it until what it spent is given back; a share that cannot be
// had fails that one call with code 8 and leaves the rest of the daemon its headroom.

#ifndef SYSSERVD_SUPPORT_BUDGET_H_
#define SYSSERVD_SUPPORT_BUDGET_H_

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace support {

// Thread-safe. Held by shared_ptr: shares keep their budget alive.
class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // Units taken from a budget, given back when the share is destroyed or released. Movable, not
  // copyable; an empty share (default-made or moved from) holds nothing.
  class Share {
   public:
    Share() = default;
    ~Share() { Release(); }
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    int64_t units() const { return units_; }
    // Gives the units back now; nothing once released.
    void Release();
    // Moves `n` of its units (at most all) into a share of their own: what is held for a while
    // can be taken together with what is held for longer, and given back apart.
    Share Split(int64_t n);

   private:
    friend class Budget;
    Share(std::shared_ptr<Budget> budget, int64_t units) : budget_(std::move(budget)), units_(units) {}
    std::shared_ptr<Budget> budget_;
    int64_t units_ = 0;
  };

  // `unit` names what is counted, in the plural ("tasks", "descriptors"); `capacity` is how many
  // may be held at once (0 or less: none); `kept_for_short_calls` how many of them work held for as
  // long as a peer likes leaves free (TakeForLongWork).
  static std::shared_ptr<Budget> Make(std::string unit, int64_t capacity, int64_t kept_for_short_calls = 0);

  // `n` units for `what`, or code 8 "<what>: no <unit> left (<held> of <capacity> held)". A share
  // of 0 units is always given. With `leave`, only while that many units stay free besides (the
  // refusal then adds ", <leave> kept for other work").
  Result<Share> Take(int64_t n, std::string_view what, int64_t leave = 0);
  // `n` units for work that holds them for as long as a peer likes (a relay, a terminal session or
  // attach): Take, leaving kept_for_short_calls() free besides, so that however much such work a
  // peer starts, its short calls (a ping, closing a session) are served.
  Result<Share> TakeForLongWork(int64_t n, std::string_view what) { return Take(n, what, kept_for_short_calls_); }

  const std::string& unit() const { return unit_; }
  int64_t capacity() const { return capacity_; }
  int64_t kept_for_short_calls() const { return kept_for_short_calls_; }
  // Units held (read at one moment).
  int64_t held() const;

  struct Private {};
  Budget(Private, std::string unit, int64_t capacity, int64_t kept_for_short_calls)
      : unit_(std::move(unit)), capacity_(capacity), kept_for_short_calls_(kept_for_short_calls) {}

 private:
  void GiveBack(int64_t n);

  const std::string unit_;
  const int64_t capacity_;
  const int64_t kept_for_short_calls_;
  mutable std::mutex mu_;
  int64_t held_ = 0;  // guarded by mu_
};

// The budgets of the daemon's peers' work: the cloud's calls' two, and the local data-sync server's
// calls' own.
struct Budgets {
  std::shared_ptr<Budget> tasks;                 // threads, and the processes of terminal sessions
  std::shared_ptr<Budget> descriptors;           // open files: terminals, wake-up descriptors, pipes
  std::shared_ptr<Budget> sync_calls = nullptr;  // the data-sync server's handler threads, in tasks
};

// Budgets that never refuse: for tests and tools that bound nothing.
Budgets UnlimitedBudgets();

// The limits the budgets are made from; see BudgetsWithin.
struct ProcessLimits {
  int64_t tasks = 0;        // the smallest task limit found, or kDefaultTaskLimit when none
  int64_t descriptors = 0;  // the soft open-file limit
  int64_t processors = 0;   // the processors the system has, as gRPC counts them to size its pools
};
// What systemd grants a service by default (TasksMax=15% of 32768), taken as the task limit when
// the process runs under none that it can see: a daemon started from a shell must not count on
// more than it would get as a service.
inline constexpr int64_t kDefaultTaskLimit = 4915;

// Raises the soft open-file limit to the hard one, as daemons do, and reads the limits the process
// runs under: the task limits of its control group and of its ancestors (pids.max, cgroup v2 or v1),
// the user's process limit (RLIMIT_NPROC) unless the process runs as root, the open-file limit; and
// the processors configured, whatever the process's affinity (gRPC's count).
// The soft limit it found is kept for the programs the process starts (StartingOpenFileLimit).
ProcessLimits RaiseAndReadLimits();

// The soft open-file limit the process started with, before the first RaiseAndReadLimits raised
// it; the current one while nothing has. What the programs the daemon starts run under: the limit
// it raised is for its own needs, and a program given it may break (select() cannot watch a
// descriptor numbered past 1023). Thread-safe.
rlim_t StartingOpenFileLimit();

// The budgets within `limits`. Of the task limit, the daemon keeps its own threads and gRPC's (more
// with more processors), the threads that wait in the pool for the next call (kMaxIdleThreads,
// threads.h) and an eighth of the limit for what grows with the load; the rest, if any,
// is shared by the data-sync server's calls (half of it, at most kSyncServerCalls) and the cloud's
// calls, of which work held for long leaves half, at most kTasksLeftForShortCalls and at least one
// task, to short calls. A limit that leaves no rest gives budgets of none: every call is refused,
// as RefusedWithin says. Of the open-file limit, the daemon keeps its own files and connections,
// the data-sync server's connections and an eighth of the limit; the cloud's calls get the rest, and
// never less than an eighth.
Budgets BudgetsWithin(const ProcessLimits& limits);

// The connections the local data-sync server keeps open at once under an open-file limit of
// `descriptors`: kSyncServerConnections (call_costs.h), and no more than an eighth of the limit.
// Each holds kServedConnection.
int64_t SyncServerConnections(int64_t descriptors);

// What `budgets` (made within `limits`) are too small ever to give, one line for each kind of call
// that is therefore always refused (call_costs.h), for the daemon to say at start: "task limit 40
// is too small for arm-control relays: calls may hold 2 tasks, and a relay with its call needs 4
// besides the 1 kept for short calls; they are refused". Calls of the cloud, pings among them, and
// the data-sync server's calls are named too when their budget holds none. None when every kind fits.
std::vector<std::string> RefusedWithin(const ProcessLimits& limits, const Budgets& budgets);

}  // namespace support

#endif  // SYSSERVD_SUPPORT_BUDGET_H_
