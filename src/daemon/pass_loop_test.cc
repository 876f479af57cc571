#include "daemon/pass_loop.h"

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
    PassLoop loop("TunnelServer error: ", c.once_per_reason, clock);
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

}  // namespace
}  // namespace sysservd
