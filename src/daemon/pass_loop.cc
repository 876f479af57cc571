#include "daemon/pass_loop.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "support/log.h"

namespace sysservd {

PassLoop::Clock PassLoop::SteadyClock() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

PassLoop::PassLoop(std::string what, bool once_per_reason, Pacing pacing, Clock clock)
    : what_(std::move(what)),
      once_per_reason_(once_per_reason),
      pacing_(pacing),
      clock_(std::move(clock)),
      random_(std::random_device{}()) {}

void PassLoop::Run(const std::function<support::Status(bool* reached)>& pass) {
  const auto started = clock_.now();
  bool reached = false;
  support::Status ended = pass(&reached);
  const auto lasted = clock_.now() - started;
  if (reached) last_logged_.reset();
  if (!ended.ok() && (!once_per_reason_ || last_logged_ != ended)) {
    support::log::Errorln(what_, ended);
    last_logged_ = ended;
  }
  if (reached && lasted >= pacing_.served) {
    spacing_.reset();
    return;
  }
  const auto spacing = NextSpacing();
  if (lasted < spacing) clock_.sleep(spacing - lasted);
}

std::chrono::steady_clock::duration PassLoop::NextSpacing() {
  using Seconds = std::chrono::duration<double>;
  const Seconds max = pacing_.max;
  Seconds spacing;
  if (!spacing_) {
    spacing_ = pacing_.first;
    spacing = *spacing_;
  } else {
    spacing_ = std::min(*spacing_ * pacing_.factor, max);
    std::uniform_real_distribution<double> jitter(-pacing_.jitter, pacing_.jitter);
    spacing = std::min(*spacing_ * (1 + (pacing_.jitter > 0 ? jitter(random_) : 0.0)), max);
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
}

}  // namespace sysservd
