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
#include "tunnel/served.h"

namespace sysservd {

// A pause that keeps a failure that repeats at once (an unreadable CA bundle, a port in use, no
// thread to be had) from spinning.
inline constexpr std::chrono::seconds kRetryPause{1};

// How far a pass got with its peer, as the pass tells its loop. Only the tunnel pass has a peer.
struct Reach {
  // When it last dialled its peer, if it did (the tunnel pass: when its channel was seen connected,
  // which is after the connection was dialled).
  std::optional<std::chrono::steady_clock::time_point> dialled;
  tunnel::Served tunnel;  // what became of the tunnel it served
};

// How a loop spaces its passes out, as gRPC's connection back-off spaces out its attempts. The next
// pass begins once this one has ended and `least` after this one began and after it dialled, at the
// soonest. A pass that proved its peer works (its tunnel opened and carried a call, or lasted
// `proven`) starts the back-off over: the next begins a random time of up to `spread` after that
// soonest moment. After any other pass, the next begins `first` after it began; after each further
// one in a row, `factor` times as long after as the time before, at most `max`. Each of these
// spacings is then moved by a random part of up to `jitter` of it either way, drawn after the cap
// so that the draws at the cap spread as widely as any others, and never to less than `least`: the
// draw is made over what is left of its range above it. A spacing drawn that ends no later than the
// soonest moment (the pass outlasted it, or dialled late in it) is followed by the next a random
// time after that moment, of up to `spread` or `jitter` of the pass's length, whichever is longer:
// passes that end together because they waited alike are followed apart.
struct Pacing {
  std::chrono::milliseconds first;
  double factor;
  double jitter;
  std::chrono::milliseconds max;
  std::chrono::milliseconds least;
  std::chrono::milliseconds proven;
  std::chrono::milliseconds spread;
};

// At most one pass a second; any tunnel that opened proves its peer.
inline constexpr Pacing kOncePerSecond{kRetryPause, 1.0, 0.0, kRetryPause, kRetryPause,
                                       std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// The tunnel loop: the back-off of the dial inside a pass (first 1 s, factor 1.6, jitter 0.2, at
// most 120 s before the jitter, so 96 to 144 s with it), so that a gateway that refuses the tunnel
// is asked less and less often, and the robots of a fleet that lost it at once ask again at
// different times, from their first retry on.
//
// A tunnel that opened shows that the gateway works only once it has carried a call or lived 15 s
// (from its headers to its end). A gateway that accepts each tunnel and ends it sooner with no call
// in it, as one shedding load may, is dialled as one that refuses the tunnel is; one that ends each
// just after 15 s is dialled by each robot once in 15 s at most. Tunnels cut at a fixed age of 20 s
// or more, as load balancers end streams, still start the back-off over: the 5 s to spare cover
// the handshakes that the gateway's count of the age may include.
//
// After a tunnel that proved itself the next pass begins at a random moment within a second of its
// end: a gateway that restarts, cutting every tunnel at one instant, meets the fleet's dials spread
// over that second (of 1,000 robots, about 10 in each 10 ms) rather than all at once, and a tunnel
// cut after 20 s is dialled again within a second and the dial. After a pass that outlasted its
// back-off, at a random moment within a second or a fifth of the pass, whichever is longer: a fleet
// that dialled together a gateway that takes every tunnel and never sends its headers leaves it
// apart (tunnel::HeadersWait, 48 to 72 s) and dials it again further apart, rather than all at once
// every minute. Never two dials within a second, all told: a pass whose dial waited long for the
// gateway, and whose tunnel was then cut at once, is followed a second after the dial at the
// soonest, not within a second of its end.
inline constexpr Pacing kTunnelPacing{std::chrono::seconds(1), 1.6, 0.2, std::chrono::seconds(120),
                                      kRetryPause, std::chrono::seconds(15), std::chrono::seconds(1)};

// Runs the passes of one loop on the caller's thread, spaced out by its pacing. The error that ends
// a pass is logged at error level after `what`, the two joined by a blank. With `once_per_reason`
// an error is logged only when it differs from the one logged before it, or when a pass has
// proved its peer since (the tunnel pass: a tunnel carried a call or lived long enough): a failure
// that ends pass after pass, such as a missing CA bundle or a gateway that ends each tunnel at
// once, is logged once, as the dial's failures are (support::ConnectionFailures).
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

  // Runs one pass: `pass` gives the error that ended it, and tells in its argument how far it got
  // with its peer. Returns once the next pass may begin.
  void Run(const std::function<support::Status(Reach* reach)>& pass);

 private:
  // How long after the beginning of a pass that did not prove its peer the next one begins.
  std::chrono::steady_clock::duration NextSpacing();
  // A random part of `spread`.
  std::chrono::steady_clock::duration Spread(std::chrono::duration<double> spread);

  const std::string what_;
  const bool once_per_reason_;
  const Pacing pacing_;
  const Clock clock_;
  std::optional<support::Status> last_logged_;  // since a pass last proved its peer
  // The spacing after the last pass, before its jitter; none after a pass that proved its peer.
  std::optional<std::chrono::duration<double>> spacing_;
  std::mt19937_64 random_;                      // of the jitter; seeded apart on each robot
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_PASS_LOOP_H_
