// WarningPace: how often a warning that peers can bring about again and again is said.

#ifndef SYSSERVD_RPC_WARNING_PACE_H_
#define SYSSERVD_RPC_WARNING_PACE_H_

#include <mutex>
#include <optional>

#include "rpc/context.h"

namespace rpc {

// Whether a warning that peers can bring about again and again is due: the first time, then at
// most once a minute.
class WarningPace {
 public:
  bool Due(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ && now - *last_ < kEvery) return false;
    last_ = now;
    return true;
  }

 private:
  static constexpr Clock::duration kEvery = std::chrono::minutes(1);
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_WARNING_PACE_H_
