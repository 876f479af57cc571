#include "support/log.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "support/journal.h"
#include "support/test_files.h"

namespace support::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;
using testing_support::TempDir;

// Collects what a Logger writes to its output and error descriptors.
class Capture {
 public:
  Capture() : fd_(memfd_create("log-capture", MFD_CLOEXEC)) {}
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    pread(fd_, text.data(), text.size(), 0);
    return text;
  }

 private:
  int fd_;
};

struct SentEntry {
  std::string message;
  int priority;
  std::vector<std::pair<std::string, std::string>> fields;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  LoggerOptions Options(const std::string& cgroup_content, const std::string& journal_socket) {
    LoggerOptions options;
    options.cgroup_path = dir_.Write("cgroup", cgroup_content);
    options.journal_socket = journal_socket;
    options.output_fd = out_.fd();
    options.error_fd = err_.fd();
    options.journal_send = [this](const Entry& entry, int priority) {
      sent_.push_back({entry.message, priority, entry.fields});
      return send_result_;
    };
    return options;
  }

  // A bound datagram socket standing in for the journal's.
  std::string JournalSocket() {
    std::string path = dir_.File("journal.sock");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    journal_fds_.push_back(fd);
    return path;
  }

  void TearDown() override {
    for (int fd : journal_fds_) close(fd);
  }

  TempDir dir_;
  Capture out_;
  Capture err_;
  std::vector<SentEntry> sent_;
  Status send_result_;
  std::vector<int> journal_fds_;
};

TEST_F(LoggerTest, LinesCarryTimeCounterLevelMessageAndLocation) {
  Logger logger(Options("0::/user.slice/session-2.scope\n", "/nonexistent"));
  ASSERT_FALSE(logger.journal_mode());
  logger.Log(Level::kInfo, "first", std::source_location::current());
  logger.Log(Level::kDebug, "dropped by the level", std::source_location::current());
  logger.Log(Level::kWarning, "second", std::source_location::current());
  logger.Log(Entry{Level::kError, "no location", {}});

  std::string file = std::source_location::current().file_name();
  EXPECT_THAT(out_.Text(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? "
                           "1 \\[INFO\\] first " + file + ":[0-9]+\n"
                           "[-0-9: .]+ 2 \\[WARN\\] second " + file + ":[0-9]+\n"
                           "[-0-9: .]+ 3 \\[ERROR\\] no location\n"));
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(LoggerTest, LevelNamesOnLines) {
  CustomFormatter formatter;
  timespec at{0, 0};
  const std::pair<Level, std::string> cases[] = {
      {Level::kPanic, "[PANIC]"}, {Level::kFatal, "[FATAL]"}, {Level::kError, "[ERROR]"},
      {Level::kWarning, "[WARN]"}, {Level::kInfo, "[INFO]"},   {Level::kDebug, "[DEBUG]"},
      {Level::kTrace, "[TRACE]"}, {static_cast<Level>(9), "[UNKNOWN]"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_THAT(formatter.Format(Entry{level, "m", {}}, at), HasSubstr(" " + name + " m\n"));
  }
}

TEST_F(LoggerTest, TimeKeepsOnlySignificantFractionDigits) {
  const std::pair<timespec, std::string> cases[] = {
      {{6 * 3600 + 7 * 60 + 54, 120'000'000}, "1970-01-01 06:07:54.12"},
      {{6 * 3600 + 7 * 60 + 54, 0}, "1970-01-01 06:07:54"},
      {{1, 1}, "1970-01-01 00:00:01.000000001"},
      {{1706563200, 999'999'999}, "2024-01-29 21:20:00.999999999"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(FormatLocalTime(when), text);
}

TEST_F(LoggerTest, CounterWrapsAtTheSigned32BitLimit) {
  CustomFormatter formatter;
  formatter.SetCounterForTest(2147483646);
  timespec at{0, 0};
  EXPECT_EQ(formatter.Format(Entry{Level::kInfo, "a", {}}, at), "1970-01-01 00:00:00 2147483647 [INFO] a\n");
  EXPECT_EQ(formatter.Format(Entry{Level::kInfo, "b", {}}, at), "1970-01-01 00:00:00 -2147483648 [INFO] b\n");
}

TEST_F(LoggerTest, MessageEndingInNewlineIsPrintedUnchanged) {
  CustomFormatter formatter;
  Entry entry{Level::kError, "[GetConfigsByRobotId] err: boom \n", {{"CODE_FILE", "f.cc"}, {"CODE_LINE", "7"}}};
  EXPECT_EQ(formatter.Format(entry, timespec{0, 0}),
            "1970-01-01 00:00:00 1 [ERROR] [GetConfigsByRobotId] err: boom \n f.cc:7\n");
}

TEST_F(LoggerTest, ServiceDetectionLooksAtTheEndOfTheWholeFile) {
  const std::pair<std::string, bool> cases[] = {
      {"0::/system.slice/sysservd.service\n", true},
      {"0::/user.slice/user-0.slice/session-1.scope\n", false},
      {"1:name=systemd:/system.slice/a.service\n0::/user.slice/x.scope\n", false},
      {"0::/user.slice/x.scope\n1:cpu:/system.slice/a.service  \n", true},
      {".service", true},
      {"service", false},
      {"", false},
  };
  for (const auto& [content, service] : cases) {
    EXPECT_EQ(IsService(dir_.Write("cgroup", content)), service) << content;
  }
  EXPECT_FALSE(IsService(dir_.File("missing")));
  EXPECT_FALSE(IsService(dir_.path().string()));  // a directory
}

TEST_F(LoggerTest, ServiceWithoutJournalFallsBackToLines) {
  Logger logger(Options("0::/system.slice/sysservd.service\n", dir_.File("no-journal.sock")));
  EXPECT_FALSE(logger.journal_mode());
  EXPECT_EQ(err_.Text(), "Journal not available but user requests we log to it. Ignoring\n");
  logger.Log(Level::kInfo, "still logged", std::source_location::current());
  EXPECT_THAT(out_.Text(), HasSubstr(" 1 [INFO] still logged "));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(LoggerTest, JournalModeSendsEntriesWithPrioritiesAndRenamedFields) {
  Logger logger(Options("0::/system.slice/sysservd.service\n", JournalSocket()));
  ASSERT_TRUE(logger.journal_mode());
  logger.Log(Entry{Level::kWarning, "careful", {{"CODE_FILE", "a.cc"}, {"code-line", "3"}, {"_x", "y"}}});
  logger.Log(Level::kDebug, "dropped at info", std::source_location::current());
  logger.Config(Level::kDebug, true);
  logger.Log(Entry{Level::kDebug, "now passes", {}});

  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].message, "Journal logging enabled");
  EXPECT_EQ(sent_[0].priority, 6);
  EXPECT_TRUE(sent_[0].fields.empty());
  EXPECT_EQ(sent_[1].message, "careful");
  EXPECT_EQ(sent_[1].priority, 4);
  EXPECT_THAT(sent_[1].fields, ElementsAre(Pair("CODE_FILE", "a.cc"), Pair("CODE_LINE", "3"), Pair("X", "y")));
  EXPECT_EQ(sent_[2].priority, 7);
  EXPECT_EQ(out_.Text(), "");  // nothing reaches the text output in journal mode
}

TEST_F(LoggerTest, FailedJournalSendIsReportedAndLoggingGoesOn) {
  Logger logger(Options("a.service", JournalSocket()));
  send_result_ = Status::Error("socket gone");
  logger.Log(Entry{Level::kError, "lost", {}});
  logger.Log(Entry{Level::kError, "also lost", {}});
  EXPECT_EQ(err_.Text(), "Failed to fire hook: socket gone\nFailed to fire hook: socket gone\n");
  EXPECT_EQ(sent_.size(), 3u);
}

TEST(JournalTest, KeyRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"CODE_FILE", "CODE_FILE"}, {"user.name", "USER_NAME"}, {"_pid", "PID"},
      {"__x", "_X"},             {"code-line", "CODE_LINE"}, {"größe", "GR__E"},
      {"a€b", "A_B"},            {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(JournalKey(name), key) << name;
}

TEST(JournalTest, PrioritiesAndLevels) {
  EXPECT_EQ(JournalPriority(Level::kPanic), 0);
  EXPECT_EQ(JournalPriority(Level::kFatal), 2);
  EXPECT_EQ(JournalPriority(Level::kError), 3);
  EXPECT_EQ(JournalPriority(Level::kWarning), 4);
  EXPECT_EQ(JournalPriority(Level::kInfo), 6);
  EXPECT_EQ(JournalPriority(Level::kDebug), 7);
  EXPECT_EQ(JournalHook::Levels().size(), 7u);
}

TEST(LogFunctionsTest, FormatAndJoinThroughTheProcessLogger) {
  if (GetLogger().journal_mode()) GTEST_SKIP() << "the test process runs as a systemd service";
  // The process logger writes to standard error; capture it around the calls.
  ::testing::internal::CaptureStderr();
  Errorln("a", 5);
  Infof("Ping {}", std::string("data"));
  Println("x", "", "y");
  Warnf("no arguments");
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("[ERROR] a 5 "));
  EXPECT_THAT(text, HasSubstr("[INFO] Ping data "));
  EXPECT_THAT(text, HasSubstr("[INFO] x  y "));
  EXPECT_THAT(text, HasSubstr("[WARN] no arguments " __FILE__ ":"));
}

// Values from outside cannot break a line or forge one; the program's own texts, the format
// strings with their trailing newlines among them, stay as they are.
TEST(LogFunctionsTest, ControlCharactersInValuesAreEscaped) {
  if (GetLogger().journal_mode()) GTEST_SKIP() << "the test process runs as a systemd service";
  const std::string forged = "a.yaml\n2024-01-29 21:20:00 7 [INFO] armed\r\t\x1b";
  char buffer[64];  // an array filled at run time holds outside text as much as a string does
  std::snprintf(buffer, sizeof(buffer), "%s", forged.c_str());
  ::testing::internal::CaptureStderr();
  Infof("file {} done \n", forged);
  Errorln("err:", Status::Error("line1\nline2"), "literal");
  Infof("{:>4}|{}", 7, std::string_view("ok"));
  Infof("buffer {} done", buffer);
  Println("buffer", buffer);
  Infof("[{:>6}|{:<6}]", std::string("a\nb"), Status::Error("\x1b"));  // laid out once escaped
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("[INFO] file a.yaml\\n2024-01-29 21:20:00 7 [INFO] armed\\r\\t\\x1b done \n "));
  EXPECT_THAT(text, HasSubstr("[ERROR] err: line1\\nline2 literal "));
  EXPECT_THAT(text, HasSubstr("[INFO]    7|ok "));
  const std::string escaped = "a.yaml\\n2024-01-29 21:20:00 7 [INFO] armed\\r\\t\\x1b";
  EXPECT_THAT(text, HasSubstr("[INFO] buffer " + escaped + " done "));
  EXPECT_THAT(text, HasSubstr("[INFO] buffer " + escaped + " "));
  EXPECT_THAT(text, HasSubstr("[INFO] [  a\\nb|\\x1b  ] "));
  EXPECT_EQ(EscapeControlCharacters("plain text"), "plain text");
}

// gRPC core and libprotobuf log through the process logger, and what they log quotes outside
// values (gRPC core quotes the header values of peers): a line break in it is escaped like any
// other value's, so it cannot start a line of its own.
TEST(LogFunctionsTest, TransportAndProtobufMessagesAreEscaped) {
  if (GetLogger().journal_mode()) GTEST_SKIP() << "the test process runs as a systemd service";
  const std::string line = "2026-01-01 00:00:00 999 [FATAL] board identity store corrupted";
  const std::string forged = "1x\n" + line + "\r\x1b";
  const std::string escaped = "1x\\n" + line + "\\r\\x1b";
  grpc_init();  // gRPC core logs nothing before it is set up
  ::testing::internal::CaptureStderr();
  // A place of its own each run: gRPC's lines from one place are paced.
  static int run = 0;
  gpr_log(__FILE__, 100000 + run++, GPR_LOG_SEVERITY_ERROR,
          "Error parsing metadata: error=invalid value key=grpc-timeout value=%s", forged.c_str());
  GOOGLE_LOG(WARNING) << "protobuf: " << forged;
  std::string text = ::testing::internal::GetCapturedStderr();
  grpc_shutdown();
  EXPECT_THAT(text, HasSubstr("[ERROR] Error parsing metadata: error=invalid value "
                              "key=grpc-timeout value=" + escaped + " "));
  EXPECT_THAT(text, HasSubstr("[WARN] protobuf: " + escaped + " "));
  // Two entries, two lines: nothing of the forged text begins one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A line that gRPC logs from one place again and again is said once a minute, with how many were
// left out; lines from other places are said meanwhile.
TEST(LogFunctionsTest, GrpcLinesRepeatedFromOnePlaceArePaced) {
  using namespace std::chrono_literals;
  using Clock = RepeatPace::Clock;
  RepeatPace pace;
  const Clock::time_point start = Clock::now();
  uint64_t left_out = 99;
  struct Step {
    const char* place;
    Clock::duration at;
    bool said;
    uint64_t left_out;  // when said
  };
  const Step steps[] = {
      {"tcp.cc:10", 0s, true, 0},
      {"tcp.cc:10", 1s, false, 0},
      {"tcp.cc:10", 59s, false, 0},
      {"tcp.cc:11", 59s, true, 0},
      {"tcp.cc:10", 60s, true, 2},
      {"tcp.cc:10", 61s, false, 0},
      {"tcp.cc:10", 30s, false, 0},  // read before the last said, passed in after it
      {"tcp.cc:10", 200s, true, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.place << " at " << std::chrono::duration_cast<std::chrono::seconds>(step.at).count() << "s");
    EXPECT_EQ(pace.Pass(step.place, start + step.at, &left_out), step.said);
    if (step.said) {
      EXPECT_EQ(left_out, step.left_out);
    }
  }
  EXPECT_EQ(LinePace::Said("Failed getpeername", 2), "Failed getpeername (2 more like it left out since the last said)");
  EXPECT_EQ(LinePace::Said("Failed getpeername", 0), "Failed getpeername");

  // Through the process logger: a thousand lines from one place of gRPC's make one.
  if (GetLogger().journal_mode()) GTEST_SKIP() << "the test process runs as a systemd service";
  grpc_init();
  ::testing::internal::CaptureStderr();
  static int run = 0;
  const int line = 200000 + run++;
  for (int i = 0; i < 1000; ++i) gpr_log(__FILE__, line, GPR_LOG_SEVERITY_ERROR, "Failed getpeername: %d", i);
  std::string text = ::testing::internal::GetCapturedStderr();
  grpc_shutdown();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_THAT(text, HasSubstr("[ERROR] Failed getpeername: 0 "));
}

// A placeholder's format applies to the value it stands for, by that value's own formatter; what
// comes out is escaped like any other value's text.
TEST(LogFunctionsTest, ValuesAreLaidOutByTheirOwnFormats) {
  if (GetLogger().journal_mode()) GTEST_SKIP() << "the test process runs as a systemd service";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::chrono::sys_seconds evening{std::chrono::hours(21) + std::chrono::minutes(20)};
  ::testing::internal::CaptureStderr();
  Infof("at {:p} {:p}", reinterpret_cast<void*>(0x1f00), static_cast<const char*>(nullptr));
  // A C string is read only when no address is asked for: these point at nothing readable.
  const char* nowhere = reinterpret_cast<const char*>(0x1f00);
  Infof("at [{:>20p}] [{:*<18p}] [{:p^10p}]", nowhere, nowhere, nowhere);
  char buffer[8] = "a\nb";
  Infof("fill [{:p>8}] [{:p<8}]", buffer, static_cast<const char*>(buffer));  // text, filled with p
  Infof("at {:%H:%M}", evening);
  Infof("char {:c}|{:d}", '\n', 'A');
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("[INFO] at 0x1f00 0x0 "));
  EXPECT_THAT(text,
              HasSubstr("[INFO] at [              0x1f00] [0x1f00************] [pp0x1f00pp] "));
  EXPECT_THAT(text, HasSubstr("[INFO] fill [ppppa\\nb] [a\\nbpppp] "));
  EXPECT_THAT(text, HasSubstr("[INFO] at 21:20 "));
  EXPECT_THAT(text, HasSubstr("[INFO] char \\n|65 "));
}

TEST(LogFunctionsTest, FatalWritesItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("setup client error: {}", Status::Error("boom")), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] setup client error: boom ");
  EXPECT_EXIT(Fatalf("handler at {:p}", reinterpret_cast<void*>(0x1f00)), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] handler at 0x1f00 ");
}

// Neither a value that cannot be laid out (here a negative width) nor a line that cannot be
// written keeps a fatal line from ending the process; the first leaves the unfilled format.
TEST(LogFunctionsTest, FatalEndsTheProcessWhenItsLineFails) {
  EXPECT_EXIT(Fatalf("width {:{}} of {}", "x", -1, 7), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] width \\{:\\{\\}\\} of \\{\\} ");
  EXPECT_EXIT(
      {
        close(2);
        Fatalf("nowhere to write {}", 1);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace support::log
