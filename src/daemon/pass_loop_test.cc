#include "daemon/pass_loop.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/log.h"
#include "support/log_capture.h"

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
    bool reached = false;  // opened a tunnel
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
      loop.Run([&](bool* reached) {
        now += pass.takes;
        *reached = pass.reached;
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

  // Runs one pass that takes `takes` and opens a tunnel or not; gives how long after the beginning
  // of this pass the next may begin.
  Seconds Run(Seconds takes, bool opens) {
    const auto began = now_;
    loop_.Run([&](bool* reached) {
      now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(takes);
      *reached = opens;
      return Status::Error("rpc error: code = Unavailable desc = refused");
    });
    return now_ - began;
  }

 private:
  std::chrono::steady_clock::time_point now_;
  testing_support::LogCapture log_;
  PassLoop loop_{"TunnelServer error: ", /*once_per_reason=*/true, kTunnelPacing,
                 PassLoop::Clock{[this] { return now_; },
                                 [this](std::chrono::steady_clock::duration pause) { now_ += pause; }}};
};

// The tunnel loop spaces passes that open no tunnel out as the dial spaces its attempts: the next
// begins about 1 s after the beginning of the one before, then 1.6 times as long after each time
// (at most 120 s), each moved by up to a fifth either way, but never less than 1 s after. A tunnel
// that opened, however briefly, starts the spacing over: the next pass begins at once, and no
// sooner than a second after the one before began. A long pass that opened none does not.
TEST(PassLoopTest, PassesThatOpenNoTunnelAreSpacedOutAsTheDialsAttempts) {
  using Seconds = SimulatedTunnelLoop::Seconds;
  struct Pass {
    const char* name;
    bool opens;
    Seconds takes;
    Seconds spacing;  // before its jitter; 0: at once (but a second after the last one began)
  };
  std::vector<Pass> passes;
  Seconds spacing(1);
  for (int refused = 0; refused < 14; ++refused) {
    passes.push_back({"refused", false, 0s, spacing});
    spacing = std::min(spacing * 1.6, Seconds(120));
  }
  passes.push_back({"opened for 65 s", true, 65s, 0s});
  passes.push_back({"refused after the tunnel served", false, 0s, 1s});
  passes.push_back({"opened for 20 s", true, 20s, 0s});
  passes.push_back({"refused after a short tunnel", false, 0s, 1s});
  passes.push_back({"refused after 5 s", false, 5s, 1.6s});
  passes.push_back({"opened for a tenth of a second", true, 0.1s, 0s});
  passes.push_back({"opened at once again", true, 0s, 0s});
  passes.push_back({"refused after a tunnel cut at once", false, 0s, 1s});
  passes.push_back({"refused after a dial of 70 s", false, 70s, 1.6s});
  passes.push_back({"refused after a long dial", false, 0s, 2.56s});

  SimulatedTunnelLoop loop;
  Seconds begun(0);
  std::vector<Seconds> begins;  // since the first pass began
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& pass = passes[i];
    SCOPED_TRACE(testing::Message() << "pass " << i << ", " << pass.name);
    begins.push_back(begun);
    const Seconds after = loop.Run(pass.takes, pass.opens);
    begun += after;
    const Seconds least = std::max(pass.takes, Seconds(1));
    EXPECT_GE(after.count(), std::max(pass.spacing * 0.8, least).count() - 1e-6);
    EXPECT_LE(after.count(), std::max(pass.spacing * 1.2, least).count() + 1e-6);
  }
  // A gateway that refuses every tunnel for two minutes is asked at most 15 times meanwhile.
  EXPECT_LE(std::count_if(begins.begin(), begins.end(), [](Seconds at) { return at < Seconds(120); }), 15);
}

// Every retry is jittered, the first included, and the cap does not gather the draws: on the robots
// of a fleet that lost the gateway at once, the first retries spread over 1 to 1.2 s and those at the
// cap over 96 to 144 s, no more than two of them at the same moment.
TEST(PassLoopTest, EveryRetryIsJitteredAndTheCapGathersNoDraws) {
  using Seconds = SimulatedTunnelLoop::Seconds;
  constexpr int kRobots = 200;
  constexpr int kRefusals = 16;  // the last three at the cap
  std::vector<std::vector<Seconds>> draws(kRefusals);
  for (int robot = 0; robot < kRobots; ++robot) {
    SimulatedTunnelLoop loop;
    for (int refused = 0; refused < kRefusals; ++refused) draws[refused].push_back(loop.Run(0s, false));
  }
  struct Retry {
    const char* name;
    int refusal;
    Seconds low, high;
  };
  const Retry retries[] = {
      {"the first", 0, 1s, 1.2s},
      {"the second", 1, 1.28s, 1.92s},
      {"at the cap", kRefusals - 1, 96s, 144s},
  };
  for (const Retry& retry : retries) {
    SCOPED_TRACE(retry.name);
    std::vector<Seconds> spread = draws[retry.refusal];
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

}  // namespace
}  // namespace sysservd
