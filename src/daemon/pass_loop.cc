#include "daemon/pass_loop.h"

#include <thread>
#include <utility>

#include "support/log.h"

namespace sysservd {

PassLoop::Clock PassLoop::SteadyClock() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

PassLoop::PassLoop(std::string what, bool once_per_reason, Clock clock)
    : what_(std::move(what)), once_per_reason_(once_per_reason), clock_(std::move(clock)) {}

void PassLoop::Run(const std::function<support::Status(bool* reached)>& pass) {
  const auto started = clock_.now();
  bool reached = false;
  support::Status ended = pass(&reached);
  if (reached) last_logged_.reset();
  if (!ended.ok() && (!once_per_reason_ || last_logged_ != ended)) {
    support::log::Errorln(what_, ended);
    last_logged_ = ended;
  }
  if (clock_.now() - started < kRetryPause) clock_.sleep(kRetryPause);
}

}  // namespace sysservd
