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

// The tunnel loop spaces passes that do not serve out as the dial spaces its attempts: the next
// begins 1 s after the beginning of the one before, then 1.6 times as long after each time, moved
// by up to a fifth either way, and never more than 120 s after. A tunnel that served for a minute is
// dialled again at once, and the spacing starts over; one that broke sooner does not start it over,
// nor does a long pass that opened none.
TEST(PassLoopTest, PassesThatDoNotServeAreSpacedOutAsTheDialsAttempts) {
  using Seconds = std::chrono::duration<double>;
  struct Pass {
    const char* name;
    bool reached;
    Seconds takes;
    Seconds spacing;  // the next begins this long after this one began, give or take the jitter
  };
  std::vector<Pass> passes;
  Seconds spacing(1);
  for (int refused = 0; refused < 14; ++refused) {
    passes.push_back({"refused", false, 0s, spacing});
    spacing = std::min(spacing * 1.6, Seconds(120));
  }
  passes.push_back({"served for 65 s", true, 65s, 0s});
  passes.push_back({"refused after the tunnel served", false, 0s, 1s});
  passes.push_back({"opened for 30 s", true, 30s, 1.6s});
  passes.push_back({"refused after a short tunnel", false, 0s, 2.56s});
  passes.push_back({"refused after 5 s", false, 5s, 4.096s});
  passes.push_back({"refused after a dial of 70 s", false, 70s, 6.5536s});
  passes.push_back({"refused after a long dial", false, 0s, 10.48576s});

  auto now = std::chrono::steady_clock::time_point();
  PassLoop::Clock clock{[&] { return now; }, [&](std::chrono::steady_clock::duration pause) { now += pause; }};
  testing_support::LogCapture log;
  PassLoop loop("TunnelServer error: ", /*once_per_reason=*/true, kTunnelPacing, clock);
  std::vector<Seconds> begun;  // since the first pass began
  for (const Pass& pass : passes) {
    begun.push_back(now - std::chrono::steady_clock::time_point());
    loop.Run([&](bool* reached) {
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(pass.takes);
      *reached = pass.reached;
      return Status::Error("rpc error: code = Unavailable desc = refused");
    });
  }
  begun.push_back(now - std::chrono::steady_clock::time_point());

  bool jittered = false;
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& pass = passes[i];
    SCOPED_TRACE(testing::Message() << "pass " << i << ", " << pass.name);
    const Seconds after = begun[i + 1] - begun[i];
    const Seconds expected = std::max(pass.spacing, pass.takes);
    // The first spacing of a run, and one that a pass outlasted, are as they are.
    const bool exact = pass.spacing <= 1s || pass.takes >= pass.spacing * 1.2;
    if (exact) {
      EXPECT_NEAR(after.count(), expected.count(), 1e-6);
    } else {
      EXPECT_GE(after.count(), std::max(pass.spacing * 0.8, pass.takes).count() - 1e-6);
      EXPECT_LE(after.count(), std::min(pass.spacing * 1.2, Seconds(120)).count() + 1e-6);
      jittered |= std::abs(after.count() - expected.count()) > 1e-6;
    }
  }
  EXPECT_TRUE(jittered) << "no spacing was moved by its jitter";
  // A gateway that refuses every tunnel for two minutes is asked at most 15 times meanwhile.
  EXPECT_LE(std::count_if(begun.begin(), begun.end(), [](Seconds at) { return at < Seconds(120); }), 15);
}

}  // namespace
}  // namespace sysservd
