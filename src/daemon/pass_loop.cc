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

void PassLoop::Run(const std::function<support::Status(Reach* reach)>& pass) {
  using Duration = std::chrono::steady_clock::duration;
  using Seconds = std::chrono::duration<double>;
  const auto started = clock_.now();
  Reach reach;
  support::Status ended = pass(&reach);
  const auto now = clock_.now();
  const bool proved = reach.tunnel.opened && (reach.tunnel.carried || reach.tunnel.lasted >= pacing_.proven);
  if (proved) {
    last_logged_.reset();
    spacing_.reset();
  }
  if (!ended.ok() && (!once_per_reason_ || last_logged_ != ended)) {
    support::log::Errorln(what_, ended);
    last_logged_ = ended;
  }
  // The soonest the next pass may begin. After a pass that proved its peer, the next begins within
  // the spread after it; after a spacing that ends no later, within the spread or the jitter's
  // part of the pass, whichever is longer.
  auto soonest = std::max(now, started + Duration(pacing_.least));
  if (reach.dialled) soonest = std::max(soonest, *reach.dialled + Duration(pacing_.least));
  std::chrono::steady_clock::time_point next;
  if (proved) {
    next = soonest + Spread(pacing_.spread);
  } else {
    next = started + NextSpacing();
    const Seconds lasted = now - started;
    if (next <= soonest) next = soonest + Spread(std::max<Seconds>(pacing_.spread, lasted * pacing_.jitter));
  }
  if (now < next) clock_.sleep(next - now);
}

std::chrono::steady_clock::duration PassLoop::Spread(std::chrono::duration<double> spread) {
  using Seconds = std::chrono::duration<double>;
  if (spread <= Seconds(0)) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      Seconds(std::uniform_real_distribution<double>(0, spread.count())(random_)));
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
