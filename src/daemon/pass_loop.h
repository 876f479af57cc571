// The loops of the daemon's main routine: one pass (one lifetime of a server) after another, spaced
// out while passes keep failing, and the error that ended a pass in the log.

#ifndef SYSSERVD_DAEMON_PASS_LOOP_H_
#define SYSSERVD_DAEMON_PASS_LOOP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "support/status.h"

namespace sysservd {

// A pause that keeps a failure that repeats at once (an unreadable CA bundle, a port in use, no
// thread to be had) from spinning.
inline constexpr std::chrono::seconds kRetryPause{1};

// How a loop spaces its passes out, as gRPC's connection back-off spaces out its attempts. A pass
// that reached its peer starts the back-off over: the next begins at once, but never less than
// `least` after it began. After any other pass, the next begins `first` after it began; after each
// further one in a row, `factor` times as long after as the time before, at most `max`. Each of
// these spacings is then moved by a random part of up to `jitter` of it either way, drawn after
// the cap so that the draws at the cap spread as widely as any others, and never to less than
// `least`: the draw is made over what is left of its range above it.
struct Pacing {
  std::chrono::milliseconds first;
  double factor;
  double jitter;
  std::chrono::milliseconds max;
  std::chrono::milliseconds least;
};

// At most one pass a second.
inline constexpr Pacing kOncePerSecond{kRetryPause, 1.0, 0.0, kRetryPause, kRetryPause};

// The tunnel loop: the back-off of the dial inside a pass (first 1 s, factor 1.6, jitter 0.2, at
// most 120 s before the jitter, so 96 to 144 s with it), so that a gateway that refuses the tunnel
// is asked less and less often, and the robots of a fleet that lost it at once ask again at
// different times, from their first retry on. A tunnel that opened (the gateway sent its headers)
// has shown that the gateway works: when it ends, whenever that is, it is dialled again at once,
// though never more than once a second.
inline constexpr Pacing kTunnelPacing{std::chrono::seconds(1), 1.6, 0.2, std::chrono::seconds(120),
                                      kRetryPause};

// Runs the passes of one loop on the caller's thread, spaced out by its pacing. The error that ends
// a pass is logged at error level after `what`, the two joined by a blank. With `once_per_reason`
// an error is logged only when it differs from the one logged before it, or when a pass has
// reached its peer since (the tunnel pass: opened a tunnel): a failure that ends pass after pass,
// such as a missing CA bundle, is logged once, as the dial's failures are
// (support::ConnectionFailures).
//
// Not thread-safe: one thread runs the passes.
class PassLoop {
 public:
  // How the loop reads the time and pauses: the steady clock (the wall clock can step back) and a
  // sleep of the calling thread, unless a test gives its own.
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
  };
  static Clock SteadyClock();

  PassLoop(std::string what, bool once_per_reason, Pacing pacing = kOncePerSecond,
           Clock clock = SteadyClock());

  // Runs one pass: `pass` gives the error that ended it, and sets its argument when it reached its
  // peer. Returns once the next pass may begin.
  void Run(const std::function<support::Status(bool* reached)>& pass);

 private:
  // How long after the beginning of a pass that did not reach its peer the next one begins.
  std::chrono::steady_clock::duration NextSpacing();

  const std::string what_;
  const bool once_per_reason_;
  const Pacing pacing_;
  const Clock clock_;
  std::optional<support::Status> last_logged_;  // since a pass last reached its peer
  // The spacing after the last pass, before its jitter; none after a pass that reached its peer.
  std::optional<std::chrono::duration<double>> spacing_;
  std::mt19937_64 random_;                      // of the jitter; seeded apart on each robot
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_PASS_LOOP_H_
