// The loops of the daemon's main routine: one pass (one lifetime of a server) after another, a
// pause after a pass that ended at once, and the error that ended a pass in the log.

#ifndef SYSSERVD_DAEMON_PASS_LOOP_H_
#define SYSSERVD_DAEMON_PASS_LOOP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/status.h"

namespace sysservd {

// A pass that ended this soon after it began is followed by a pause this long, so that a failure
// that repeats at once (an unreadable CA bundle, a port in use) does not spin.
inline constexpr std::chrono::seconds kRetryPause{1};

// Runs the passes of one loop on the caller's thread. The error that ends a pass is logged at error
// level after `what`, the two joined by a blank. With `once_per_reason` an error is logged only when
// it differs from the one logged before it, or when a pass has reached its peer since (the tunnel
// pass: opened a tunnel): a failure that ends pass after pass, such as a missing CA bundle, is
// logged once, as the dial's failures are (support::ConnectionFailures).
//
// Not thread-safe: one thread runs the passes.
class PassLoop {
 public:
  // How the loop reads the time and pauses: the steady clock and a sleep of the calling thread,
  // unless a test gives its own.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
  };
  static Clock SteadyClock();

  PassLoop(std::string what, bool once_per_reason, Clock clock = SteadyClock());

  // Runs one pass: `pass` gives the error that ended it, and sets its argument when it reached its
  // peer. Returns after the pause, if the pass takes one.
  void Run(const std::function<support::Status(bool* reached)>& pass);

 private:
  const std::string what_;
  const bool once_per_reason_;
  const Clock clock_;
  std::optional<support::Status> last_logged_;  // since a pass last reached its peer
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_PASS_LOOP_H_
