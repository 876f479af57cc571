#include "daemon/pass_loop.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log.h"
#include "support/log_capture.h"
#include "tunnel/tunnel_stream.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using support::Status;

// Passes run on a clock of the test's own, which moves only as long as each pass takes and each
// pause lasts.
TEST(PassLoopTest, PausesAfterAPassThatEndedAtOnceAndLogsEachNewError) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  const Status no_bundle = Status::Error(
      "unable to load ca-certificates: open /etc/ssl/certs/ca-certificates.crt: no such file or directory");
  const Status refused = Status::Error("rpc error: code = Unimplemented desc = unknown service");
  const Status lost = Status::Error("rpc error: code = Unavailable desc = keepalive watchdog timeout");
  struct Pass {
    Status ended;
    bool opens = false;  // a tunnel
    std::chrono::seconds takes = 0s;
  };
  struct Case {
    const char* name;
    bool once_per_reason;
    std::vector<Pass> passes;
    std::vector<Status> logged;  // in order
    int pauses;                  // of a second each
  };
  const Case cases[] = {
      {"the same failure at once, pass after pass", true,
       {{no_bundle}, {no_bundle}, {no_bundle}, {no_bundle}}, {no_bundle}, 4},
      {"the failure changes", true,
       {{no_bundle}, {no_bundle}, {refused}, {refused}, {no_bundle}}, {no_bundle, refused, no_bundle}, 5},
      {"a tunnel opens in between", true,
       {{lost}, {lost, true, 30s}, {lost}, {Status(), true, 30s}, {lost}}, {lost, lost, lost}, 3},
      {"every error logged", false, {{refused}, {refused}}, {refused, refused}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point();
    std::vector<std::chrono::steady_clock::duration> pauses;
    PassLoop::Clock clock{[&] { return now; },
                          [&](std::chrono::steady_clock::duration pause) {
                            pauses.push_back(pause);
                            now += pause;
                          }};
    testing_support::LogCapture log;
    PassLoop loop("TunnelServer error: ", c.once_per_reason, kOncePerSecond, clock);
    for (const Pass& pass : c.passes) {
      loop.Run([&](Reach* reach) {
        now += pass.takes;
        reach->tunnel = {.opened = pass.opens, .lasted = pass.takes};
        return pass.ended;
      });
    }

    // Lines read "<time> <number> [ERROR] TunnelServer error:  <error> <file>:<line>".
    const std::string start = "[ERROR] TunnelServer error:  ";
    std::vector<std::string> logged;
    std::istringstream lines(log.Text());
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(start);
      ASSERT_NE(at, std::string::npos) << line;
      logged.push_back(line.substr(at + start.size(), line.rfind(' ') - at - start.size()));
    }
    std::vector<std::string> expected;
    for (const Status& error : c.logged) expected.push_back(error.message());
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(pauses, std::vector<std::chrono::steady_clock::duration>(c.pauses, 1s));
  }
}

// A clock of the test's own, for a tunnel loop: it moves only as long as each pass takes and each
// pause lasts.
class SimulatedTunnelLoop {
 public:
  using Seconds = std::chrono::duration<double>;

  // Runs one pass that takes `takes`, dials `dials` after its beginning and then opens a tunnel (for
  // the rest of `takes`) or not, which carries a call or not, and ends with `ended`; gives how long
  // after the beginning of this pass the next may begin.
  Seconds Run(Seconds takes, bool opens, bool carries = false, Seconds dials = Seconds(0),
              const Status& ended = Status::Error("rpc error: code = Unavailable desc = refused")) {
    using Duration = std::chrono::steady_clock::duration;
    const auto began = now_;
    loop_.Run([&](Reach* reach) {
      now_ += std::chrono::duration_cast<Duration>(dials);
      reach->dialled = now_;
      const auto open = std::chrono::duration_cast<Duration>(takes - dials);
      now_ += open;
      reach->tunnel = {.opened = opens, .carried = opens && carries, .lasted = opens ? open : open.zero()};
      return ended;
    });
    return now_ - began;
  }

  // The lines logged at error level so far.
  int Errors() const { return log_.Count("[ERROR] TunnelServer error: "); }

 private:
  std::chrono::steady_clock::time_point now_;
  testing_support::LogCapture log_;
  PassLoop loop_{"TunnelServer error: ", /*once_per_reason=*/true, kTunnelPacing,
                 PassLoop::Clock{[this] { return now_; },
                                 [this](std::chrono::steady_clock::duration pause) { now_ += pause; }}};
};

// The tunnel loop spaces passes that prove nothing out as the dial spaces its attempts: the next
// begins about 1 s after the beginning of the one before, then 1.6 times as long after each time
// (at most 120 s), each moved by up to a fifth either way, but never less than 1 s after; a pass
// that outlasted that is followed by the next within a second of its end, or a fifth of the pass
// if that is longer. A tunnel that carried a call or lived 15 s starts the spacing over: the next
// pass begins within a second of its end. One that was cut sooner with no call in it does not, nor
// does a long pass that opened none. Whatever the pass, the next begins no sooner than a second
// after it began and after it dialled. The error that ends each pass is logged once until a tunnel
// has proved itself.
TEST(PassLoopTest, PassesThatProveNothingAreSpacedOutAsTheDialsAttempts) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
  using Seconds = SimulatedTunnelLoop::Seconds;
  struct Pass {
    const char* name;
    bool opens;
    bool carries;
    Seconds takes;
    Seconds spacing;  // before its jitter; 0: the tunnel proved itself
    bool logged;      // its error
    Seconds dials{};  // after its beginning
  };
  std::vector<Pass> passes;
  Seconds spacing(1);
  for (int refused = 0; refused < 14; ++refused) {
    passes.push_back({"refused", false, false, 0s, spacing, refused == 0});
    spacing = std::min(spacing * 1.6, Seconds(120));
  }
  const Pass more[] = {
      {"opened for 65 s", true, false, 65s, 0s, true},
      {"refused after the tunnel served", false, false, 0s, 1s, false},
      {"opened for 20 s", true, false, 20s, 0s, true},
      {"refused after a 20-s tunnel", false, false, 0s, 1s, false},
      {"refused after 5 s", false, false, 5s, 1.6s, false},
      {"opened for a tenth of a second, a call carried", true, true, 0.1s, 0s, true},
      {"opened and cut at once", true, false, 0s, 1s, false},
      {"opened and cut at once again", true, false, 0s, 1.6s, false},
      {"opened for 14 s, no call carried", true, false, 14s, 2.56s, false},
      {"refused after it", false, false, 0s, 4.096s, false},
      {"opened for 15 s", true, false, 15s, 0s, true},
      {"refused after a 15-s tunnel", false, false, 0s, 1s, false},
      {"refused after a dial of 70 s", false, false, 70s, 1.6s, false, 70s},
      {"refused after a long dial", false, false, 0s, 2.56s, false},
      {"opened after a dial of 30 s and cut at once", true, false, 30s, 4.096s, false, 30s},
      {"opened after a dial of 30 s, a call carried, cut at once", true, true, 30s, 0s, true, 30s},
      {"refused after a call carried", false, false, 0s, 1s, false},
  };
  passes.insert(passes.end(), std::begin(more), std::end(more));

  SimulatedTunnelLoop loop;
  Seconds begun(0);
  std::vector<Seconds> begins;  // since the first pass began
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& pass = passes[i];
    SCOPED_TRACE(testing::Message() << "pass " << i << ", " << pass.name);
    begins.push_back(begun);
    const int errors = loop.Errors();
    const Seconds after = loop.Run(pass.takes, pass.opens, pass.carries, pass.dials);
    begun += after;
    // Where the next pass may begin, after the beginning of this one: within a second of the
    // soonest moment after a tunnel that proved itself, within a second or a fifth of the pass
    // after a spacing that ends sooner, or at the spacing drawn when all its draws come later.
    const Seconds soonest = std::max({pass.takes, pass.dials + Seconds(1), Seconds(1)});
    Seconds low = soonest;
    Seconds high = soonest + (pass.spacing > 0s ? std::max(Seconds(1), pass.takes / 5) : Seconds(1));
    if (pass.spacing > 0s && std::max(pass.spacing * 0.8, Seconds(1)) >= soonest) {
      low = std::max(pass.spacing * 0.8, Seconds(1));
      high = std::max(pass.spacing * 1.2, Seconds(1));
    }
    EXPECT_GE(after.count(), low.count() - 1e-6);
    EXPECT_LE(after.count(), high.count() + 1e-6);
    EXPECT_EQ(loop.Errors() - errors, pass.logged ? 1 : 0);
  }
  // A gateway that refuses every tunnel for two minutes is asked at most 15 times meanwhile.
  EXPECT_LE(std::count_if(begins.begin(), begins.end(), [](Seconds at) { return at < Seconds(120); }), 15);
}

// Every retry is jittered, the first included, and the cap does not gather the draws: on the robots
// of a fleet that lost the gateway at once, the first retries spread over 1 to 1.2 s and those at the
// cap over 96 to 144 s, no more than two of them at the same moment. So do the dials after a tunnel
// that served 20 s, over the second after its end, and after a dial of 5 s that outlasted its
// back-off, over the second after the second that follows the dial; and after a pass of 60 s that
// waited for the tunnel's headers, over the fifth of a minute after its end.
TEST(PassLoopTest, EveryRetryIsJitteredAndTheCapGathersNoDraws) {
  using Seconds = SimulatedTunnelLoop::Seconds;
  constexpr int kRobots = 200;
  constexpr int kRefusals = 16;  // the last three at the cap
  std::vector<std::vector<Seconds>> draws(kRefusals + 3);
  for (int robot = 0; robot < kRobots; ++robot) {
    SimulatedTunnelLoop loop;
    for (int refused = 0; refused < kRefusals; ++refused) draws[refused].push_back(loop.Run(0s, false));
    draws[kRefusals].push_back(loop.Run(20s, /*opens=*/true));
    draws[kRefusals + 1].push_back(loop.Run(5s, /*opens=*/false, /*carries=*/false, /*dials=*/5s));
    draws[kRefusals + 2].push_back(loop.Run(60s, /*opens=*/false));
  }
  struct Retry {
    const char* name;
    int pass;
    Seconds low, high;  // after the beginning of the pass
  };
  const Retry retries[] = {
      {"the first", 0, 1s, 1.2s},
      {"the second", 1, 1.28s, 1.92s},
      {"at the cap", kRefusals - 1, 96s, 144s},
      {"after a tunnel that served 20 s", kRefusals, 20s, 21s},
      {"after a dial of 5 s", kRefusals + 1, 6s, 7s},
      {"after a pass of 60 s", kRefusals + 2, 60s, 72s},
  };
  for (const Retry& retry : retries) {
    SCOPED_TRACE(retry.name);
    std::vector<Seconds> spread = draws[retry.pass];
    std::sort(spread.begin(), spread.end());
    EXPECT_GE(spread.front().count(), retry.low.count() - 1e-6);
    EXPECT_LE(spread.back().count(), retry.high.count() + 1e-6);
    // The most robots that retry at the same moment, to the nanosecond; and each tenth of the range
    // has its share.
    size_t most = 0;
    std::vector<int> tenths(10);
    for (size_t i = 0, same = 0; i < spread.size(); ++i) {
      same = i > 0 && spread[i] == spread[i - 1] ? same + 1 : 1;
      most = std::max(most, same);
      const double at = (spread[i] - retry.low) / (retry.high - retry.low);
      tenths[std::clamp(static_cast<int>(at * 10), 0, 9)]++;
    }
    EXPECT_LE(most, 2u) << "robots retry together";
    for (int tenth = 0; tenth < 10; ++tenth) EXPECT_GE(tenths[tenth], 2) << "tenth " << tenth;
  }
}

// A fleet of 1,000 robots, each on a clock of its own, whose tunnels (each had served for an hour)
// a restart of the gateway cuts at one instant; then, for an hour, each pass of each robot goes as
// `pass` runs it on the robot's loop (the gateway's part), which gives how long after the pass
// began the next may begin. Counts the dials.
class Fleet {
 public:
  using Seconds = SimulatedTunnelLoop::Seconds;
  static constexpr int kRobots = 1000;
  static constexpr int kHour = 3600;

  explicit Fleet(const std::function<Seconds(SimulatedTunnelLoop& loop)>& pass) {
    for (int robot = 0; robot < kRobots; ++robot) {
      SimulatedTunnelLoop loop;
      // Since the cut.
      Seconds at = loop.Run(Seconds(kHour), /*opens=*/true, /*carries=*/false, 0s, Status()) - Seconds(kHour);
      first_by_10ms_[std::min(static_cast<int>(at / 10ms), 100)]++;
      while (at < Seconds(kHour)) {
        by_second_[static_cast<int>(at.count())]++;
        by_tenth_[static_cast<int>((at.count() - std::floor(at.count())) * 10)]++;
        at += pass(loop);
      }
    }
  }

  // The dials in the hour after the cut.
  int Dials() const { return std::accumulate(by_second_.begin(), by_second_.end(), 0); }
  // The most first dials after the cut in one 10 ms of the second after it; those later.
  int BusiestFirst10ms() const { return *std::max_element(first_by_10ms_.begin(), first_by_10ms_.end() - 1); }
  int FirstAfterASecond() const { return first_by_10ms_.back(); }
  // The most dials in one second from `from` to `to` seconds after the cut.
  int BusiestSecond(int from, int to) const {
    return *std::max_element(by_second_.begin() + from, by_second_.begin() + to);
  }
  // Every dial, by the tenth of the second it came in.
  const std::vector<int>& ByTenth() const { return by_tenth_; }

  // The busiest seconds of minute 1, minute 2, minutes 3 to 5 and the rest of the hour.
  std::string Busiest() const {
    return fmt::format("the busiest second of minute 1: {}, minute 2: {}, minutes 3 to 5: {}, the rest of the hour: {}",
                       BusiestSecond(0, 60), BusiestSecond(60, 120), BusiestSecond(120, 300),
                       BusiestSecond(300, kHour));
  }

 private:
  std::vector<int> first_by_10ms_ = std::vector<int>(101);  // the last: later than a second
  std::vector<int> by_second_ = std::vector<int>(kHour);
  std::vector<int> by_tenth_ = std::vector<int>(10);
};

// A gateway that answers every tunnel with its headers and ends it at once, after the cut. The
// robots' first dials spread over the second after the cut, and the gateway is dialled as rarely
// as one that refuses every tunnel, at moments spread over each second, rather than by the whole
// fleet every second at the same moment.
TEST(PassLoopTest, AGatewayThatCutsEveryTunnelAtOnceMeetsTheFleetSpreadOut) {
  const Fleet fleet([](SimulatedTunnelLoop& loop) {
    return loop.Run(0s, /*opens=*/true, /*carries=*/false, 0s, Status());
  });
  const int dials = fleet.Dials();
  const int busiest_tenth = *std::max_element(fleet.ByTenth().begin(), fleet.ByTenth().end());
  constexpr int kSettled = 300;  // seconds after the cut
  std::cout << Fleet::kRobots << " robots, their tunnels cut at one instant, then an hour of tunnels ended at once: "
            << "the first dials after the cut, at most " << fleet.BusiestFirst10ms() << " in one 10 ms and "
            << fleet.FirstAfterASecond() << " more than a second after it; " << dials << " dials in the hour ("
            << static_cast<double>(dials) / Fleet::kHour << " a second); " << fleet.Busiest()
            << "; by tenth of a second:";
  for (int tenth : fleet.ByTenth()) std::cout << " " << tenth;
  std::cout << "\n";

  EXPECT_EQ(fleet.FirstAfterASecond(), 0) << "a robot waited more than a second after its tunnel was cut";
  EXPECT_LE(fleet.BusiestFirst10ms(), Fleet::kRobots * 4 / 100) << "the fleet dials together after the cut";
  EXPECT_LE(fleet.BusiestSecond(kSettled, Fleet::kHour), Fleet::kRobots * 5 / 100)
      << "the fleet keeps dialling a gateway that ends each tunnel";
  EXPECT_LE(busiest_tenth, dials / 5) << "the dials gather in one part of each second";
}

// A gateway that takes every tunnel after the cut and never sends its headers: each pass waits for
// them as long as the tunnel's wait drawn for it (tunnel::HeadersWait), and the robots, which met
// the gateway together, leave it apart and dial it again apart. Past the first seconds, where the
// whole fleet dials within the second after the cut, no second of the hour has more than a tenth of
// the fleet's dials.
TEST(PassLoopTest, AGatewayThatNeverSendsTheTunnelsHeadersMeetsTheFleetSpreadOut) {
  using Seconds = Fleet::Seconds;
  const Status hung(support::Code::kUnavailable, "the tunnel gateway sent no response headers within about 60 s");
  const Fleet fleet([&](SimulatedTunnelLoop& loop) {
    return loop.Run(Seconds(tunnel::HeadersWait(tunnel::kStallTimeout)), /*opens=*/false, /*carries=*/false, 0s,
                    hung);
  });
  constexpr int kFirst = 5;  // seconds after the cut
  std::cout << Fleet::kRobots << " robots, their tunnels cut at one instant, then an hour of tunnels without "
            << "headers: " << fleet.Dials() << " dials in the hour; after the first " << kFirst
            << " s, at most " << fleet.BusiestSecond(kFirst, Fleet::kHour) << " in one second; " << fleet.Busiest()
            << "\n";

  EXPECT_LE(fleet.BusiestSecond(kFirst, Fleet::kHour), Fleet::kRobots / 10) << "the fleet dials together";
}

}  // namespace
}  // namespace sysservd
