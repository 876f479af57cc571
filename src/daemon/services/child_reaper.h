// ChildReaper: collects the exit status of the child processes it is given, so that programs the
// daemon started never linger as zombies, whether they exit on their own or because their
// terminal was hung up.
//
// It waits only for the process ids it was handed (never for "any child"), so statuses of children
// that other parts of the process start stay theirs to collect.

#ifndef SYSSERVD_DAEMON_SERVICES_CHILD_REAPER_H_
#define SYSSERVD_DAEMON_SERVICES_CHILD_REAPER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/budget.h"

namespace sysservd {

// Thread-safe. Not copyable. A background thread runs while any watched child is still to be
// reaped; it outlives this object when needed (it owns what it uses), so destroying the reaper
// never waits for a child to exit.
class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Reaps `pid`, a child of this process, once it has exited, and only then gives `tasks` (what the
  // child's processes count for) back. False, with nothing taken, when no thread can be had to
  // watch it: the caller must end and collect the child itself.
  bool Watch(pid_t pid, support::Budget::Share tasks = {});
  // Says that a watched child is about to exit (its terminal was closed or hung up): for a while
  // the reaper looks far more often than its idle pace.
  void Nudge();

 private:
  struct Watched {
    pid_t pid;
    support::Budget::Share tasks;  // held until the child is reaped
  };
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Watched> children;                 // watched, not yet reaped
    bool running = false;                          // a reaping thread exists
    std::chrono::steady_clock::time_point eager_until;  // look often until then
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_CHILD_REAPER_H_
