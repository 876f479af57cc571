#include "support/budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/call_costs.h"
#include "support/threads.h"

namespace support {

Budget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), units_(std::exchange(other.units_, 0)) {}

Budget::Share& Budget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

void Budget::Share::Release() {
  if (budget_) budget_->GiveBack(units_);
  budget_.reset();
  units_ = 0;
}

Budget::Share Budget::Share::Split(int64_t n) {
  n = std::clamp<int64_t>(n, 0, units_);
  if (n == 0) return Share();
  units_ -= n;
  return Share(budget_, n);
}

std::shared_ptr<Budget> Budget::Make(std::string unit, int64_t capacity, int64_t kept_for_short_calls) {
  return std::make_shared<Budget>(Private{}, std::move(unit), std::max<int64_t>(capacity, 0),
                                  std::max<int64_t>(kept_for_short_calls, 0));
}

Result<Budget::Share> Budget::Take(int64_t n, std::string_view what, int64_t leave) {
  if (n <= 0) return Share();
  std::lock_guard<std::mutex> lock(mu_);
  if (n > capacity_ - held_ - leave) {
    return Status(Code::kResourceExhausted,
                  fmt::format("{}: no {} left ({} of {} held{})", what, unit_, held_, capacity_,
                              leave > 0 ? fmt::format(", {} kept for other work", leave) : ""));
  }
  held_ += n;
  return Share(shared_from_this(), n);
}

int64_t Budget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void Budget::GiveBack(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= n;
}

Budgets UnlimitedBudgets() {
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max() / 2;
  return Budgets{Budget::Make("tasks", kUnlimited), Budget::Make("descriptors", kUnlimited),
                 Budget::Make("tasks", kUnlimited)};
}

namespace {

// A limit file's value: a number, or nothing for "max" and for what cannot be read.
std::optional<int64_t> ReadLimitFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The smallest pids.max of `path` and its ancestors under the hierarchy mounted at `root`.
std::optional<int64_t> SmallestTaskLimit(const std::string& root, std::string path) {
  std::optional<int64_t> smallest;
  while (true) {
    if (std::optional<int64_t> limit = ReadLimitFile(root + (path == "/" ? "" : path) + "/pids.max")) {
      smallest = smallest ? std::min(*smallest, *limit) : *limit;
    }
    if (path == "/" || path.empty()) return smallest;
    path = path.substr(0, path.rfind('/'));
    if (path.empty()) path = "/";
  }
}

// The smallest task limit of the process's control groups: the unified hierarchy's (mounted alone,
// or beside the others) and that of a separate pids controller.
std::optional<int64_t> ControlGroupTaskLimit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  std::optional<int64_t> smallest;
  auto consider = [&](std::optional<int64_t> limit) {
    if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
  };
  while (std::getline(cgroup, line)) {
    // "<hierarchy>:<controllers>:<path>"
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (controllers.empty()) {
      consider(SmallestTaskLimit("/sys/fs/cgroup", path));
      consider(SmallestTaskLimit("/sys/fs/cgroup/unified", path));
    } else if (("," + controllers + ",").find(",pids,") != std::string::npos) {
      consider(SmallestTaskLimit("/sys/fs/cgroup/" + controllers, path));
    }
  }
  return smallest;
}

// The soft open-file limit before the first raise; set at most once.
std::atomic<bool> starting_limit_kept{false};
std::atomic<rlim_t> starting_limit{0};

}  // namespace

rlim_t StartingOpenFileLimit() {
  if (starting_limit_kept.load()) return starting_limit.load();
  rlimit files{};
  return getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY;
}

ProcessLimits RaiseAndReadLimits() {
  ProcessLimits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (!starting_limit_kept.load()) {
      starting_limit.store(files.rlim_cur);
      starting_limit_kept.store(true);
    }
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    limits.descriptors = files.rlim_cur == RLIM_INFINITY
                             ? std::numeric_limits<int32_t>::max()
                             : static_cast<int64_t>(std::min<rlim_t>(files.rlim_cur, std::numeric_limits<int32_t>::max()));
  }
  std::optional<int64_t> tasks = ControlGroupTaskLimit();
  // The user's process limit binds only a process without the privilege to exceed it (root's is
  // not enforced).
  rlimit processes{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    int64_t user = static_cast<int64_t>(std::min<rlim_t>(processes.rlim_cur, std::numeric_limits<int32_t>::max()));
    tasks = tasks ? std::min(*tasks, user) : user;
  }
  limits.tasks = tasks.value_or(kDefaultTaskLimit);
  limits.processors = std::max<long>(sysconf(_SC_NPROCESSORS_CONF), 1);
  return limits;
}

namespace {

// The daemon's own tasks on `processors` processors, whatever its peers do. Measured idle, once it
// has served a call each way in: 6 threads of its own (the main thread, the data-sync server's loop
// and listener, the scheduler, the tunnel's sender and its stall watch) and gRPC's, whose pools are
// sized by the processors it counts (sysconf, whatever the affinity): its executor, resolver
// executor, timer and timer manager; its event engine's pool, a thread a processor and at least 2,
// and one more once it has been busy; its callback queue's, half a processor each and 2 to 16, and
// one more. 23 threads on 8 processors, 17 to 18 on 4, 16 on 2 and on 1. Besides those, 8: a
// scheduled sync's run, the terminal sessions' reaper, the deadline timer, gRPC's pools as they grow;
// and the threads that wait in the pool for the next call, which hold no call's units.
int64_t OwnTasks(int64_t processors) {
  constexpr int64_t kFixed = 6 + 4 + 8 + kMaxIdleThreads;
  return kFixed + std::max<int64_t>(processors, 2) + 1 + std::clamp<int64_t>(processors / 2, 2, 16) + 1;
}
// Its own descriptors. Measured idle: 13 (the standard streams, gRPC's polling and wake-up
// descriptors, the tunnel's connection, the data-sync listener). Besides those: a connection to
// each of the six peers it calls, the files the scheduled sync writes.
constexpr int64_t kOwnDescriptors = 32;

// What `limit` leaves the cloud's calls once `own` is set aside, and an eighth of it for what grows
// with the load; never less than that eighth.
int64_t Within(int64_t limit, int64_t own) { return std::max(limit - own - limit / 8, limit / 8); }

}  // namespace

int64_t SyncServerConnections(int64_t descriptors) {
  return std::min(kSyncServerConnections, std::max<int64_t>(descriptors, 0) / 8);
}

Budgets BudgetsWithin(const ProcessLimits& limits) {
  // No floor here: a task limit that the daemon's own threads fill leaves calls nothing, and the
  // system would refuse the thread of any call the budgets let in.
  const int64_t rest = std::max<int64_t>(limits.tasks - OwnTasks(limits.processors) - limits.tasks / 8, 0);
  const int64_t sync_calls = std::min(kSyncServerCalls * kServedCall.tasks, rest / 2);
  const int64_t cloud = rest - sync_calls;
  const int64_t kept = std::clamp<int64_t>(cloud / 2, std::min<int64_t>(cloud, 1), kTasksLeftForShortCalls);
  return Budgets{Budget::Make("tasks", cloud, kept),
                 Budget::Make("descriptors",
                              Within(limits.descriptors, kOwnDescriptors + SyncServerConnections(limits.descriptors) *
                                                                               kServedConnection.descriptors)),
                 Budget::Make("tasks", sync_calls)};
}

std::vector<std::string> RefusedWithin(const ProcessLimits& limits, const Budgets& budgets) {
  // What one piece of each kind of work needs at its most, with the call that starts it.
  struct Work {
    const char* what;
    const char* one;
    CallCost needs;
    bool held_long = false;  // leaves the tasks kept for short calls free besides
    bool local = false;      // a call of the data-sync server, in its budget of its own
  };
  const Work kinds[] = {
      {"calls of the cloud, pings among them", "a call", {.tasks = kServedCall.tasks}},
      {"arm-control relays", "a relay with its call", {.tasks = kServedCall.tasks + kArmRelay.tasks}, true},
      {"video session heartbeats", "a heartbeat with the call that starts it",
       {.tasks = kServedCall.tasks + kVideoHeartbeat.tasks}, true},
      // A session holds more descriptors while it starts than with an attach.
      {"terminal sessions", "a session with an attach",
       {.tasks = kTerminalSession.tasks + kServedCall.tasks + kTerminalAttach.tasks,
        .descriptors = kTerminalSession.descriptors +
                       std::max(kTerminalStarting.descriptors, kTerminalAttach.descriptors)},
       true},
      {"data-sync calls", "a call", {.tasks = kServedCall.tasks}, false, true},
  };
  std::vector<std::string> refused;
  auto check = [&](const Work& work, const char* limit_name, int64_t limit, const Budget* budget, int64_t needs) {
    if (budget == nullptr || needs == 0) return;
    const int64_t kept = work.held_long ? budget->kept_for_short_calls() : 0;
    if (needs + kept <= budget->capacity()) return;
    refused.push_back(fmt::format("{} {} is too small for {}: {} may hold {} {}, and {} needs {}{}; they are refused",
                                  limit_name, limit, work.what, work.local ? "the data-sync server's calls" : "calls",
                                  budget->capacity(), budget->unit(), work.one, needs,
                                  kept > 0 ? fmt::format(" besides the {} kept for short calls", kept) : ""));
  };
  for (const Work& work : kinds) {
    check(work, "task limit", limits.tasks, (work.local ? budgets.sync_calls : budgets.tasks).get(), work.needs.tasks);
    if (!work.local) {
      check(work, "open-file limit", limits.descriptors, budgets.descriptors.get(), work.needs.descriptors);
    }
  }
  return refused;
}

}  // namespace support
