#include "daemon/services/child_reaper.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "support/threads.h"

namespace sysservd {

namespace {

using Clock = std::chrono::steady_clock;

// How often watched children are looked at: at an idle pace, and for a few seconds after a nudge,
// when an exit is expected any moment.
constexpr auto kIdleInterval = std::chrono::milliseconds(500);
constexpr auto kEagerInterval = std::chrono::milliseconds(10);
constexpr auto kEagerPeriod = std::chrono::seconds(5);

// True when `pid` no longer needs watching: reaped now, or not (any more) our child.
bool Reap(pid_t pid) {
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else collected it; nothing left to wait for
  }
}

}  // namespace

ChildReaper::ChildReaper() : state_(std::make_shared<State>()) {}

ChildReaper::~ChildReaper() = default;

bool ChildReaper::Watch(pid_t pid, support::Budget::Share tasks) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->running) {
    // The thread runs while anything is watched, so a child is never left on the list without one.
    if (!support::RunDetached([state = state_] { Run(state); })) return false;
    state_->running = true;
  }
  state_->children.push_back(Watched{pid, std::move(tasks)});
  return true;
}

void ChildReaper::Nudge() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->eager_until = Clock::now() + kEagerPeriod;
  state_->changed.notify_all();
}

void ChildReaper::Run(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mu);
  while (true) {
    // waitpid with WNOHANG never blocks, so it is called under the lock.
    std::erase_if(state->children, [](const Watched& child) { return Reap(child.pid); });
    if (state->children.empty()) break;
    Clock::time_point now = Clock::now();
    auto interval = now < state->eager_until ? kEagerInterval : kIdleInterval;
    state->changed.wait_until(lock, now + interval);
  }
  state->running = false;
}

}  // namespace sysservd
