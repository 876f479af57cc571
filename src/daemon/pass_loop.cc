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
  if (reached) {
    last_logged_.reset();
    spacing_.reset();
  }
  if (!ended.ok() && (!once_per_reason_ || last_logged_ != ended)) {
    support::log::Errorln(what_, ended);
    last_logged_ = ended;
  }
  const std::chrono::steady_clock::duration spacing =
      reached ? std::chrono::steady_clock::duration(pacing_.least) : NextSpacing();
  if (lasted < spacing) clock_.sleep(spacing - lasted);
}

std::chrono::steady_clock::duration PassLoop::NextSpacing() {
  using Seconds = std::chrono::duration<double>;
  spacing_ = spacing_ ? std::min(*spacing_ * pacing_.factor, Seconds(pacing_.max)) : Seconds(pacing_.first);
  const Seconds least = pacing_.least;
  const Seconds low = std::max(*spacing_ * (1 - pacing_.jitter), least);
  const Seconds high = std::max(*spacing_ * (1 + pacing_.jitter), least);
  Seconds spacing = low;
  if (low < high) spacing = Seconds(std::uniform_real_distribution<double>(low.count(), high.count())(random_));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
}

}  // namespace sysservd
