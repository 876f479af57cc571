#include "daemon/services/pty_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "cloud/robot_pty.grpc.pb.h"
#include "rpc/grpc_host.h"
#include "support/budget.h"
#include "support/direct_call.h"
#include "support/full_descriptor_table.h"
#include "support/log_capture.h"
#include "support/log.h"
#include "support/test_files.h"
#include "support/threads.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using robot_pty::PtyMsg;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;

// Polls `condition` until it holds or `timeout` passes.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout = kPatience) {
  auto until = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The processes whose parent is this test process, with their state letters ('Z' for a zombie).
std::map<pid_t, char> Children() {
  std::map<pid_t, char> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid()) children[std::stoi(name)] = state;
  }
  return children;
}

std::set<pid_t> ChildPids() {
  std::set<pid_t> pids;
  for (const auto& [pid, state] : Children()) pids.insert(pid);
  return pids;
}

bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::string CanonicalId(const std::string& raw) {
  auto id = support::Uuid::FromBytes(raw);
  return id.ok() ? id->String() : "<bad id>";
}

PtyMsg Message(PtyMsg::MsgType type) {
  PtyMsg message;
  message.set_type(type);
  return message;
}
PtyMsg AttachMsg(const std::string& raw_id) {
  PtyMsg message = Message(PtyMsg::ATTACH);
  message.mutable_sessionid()->set_uuid(raw_id);
  return message;
}
PtyMsg DataMsg(const std::string& data) {
  PtyMsg message = Message(PtyMsg::DATA);
  message.set_data(data);
  return message;
}
PtyMsg WinchMsg(uint32_t rows, uint32_t cols) {
  PtyMsg message = Message(PtyMsg::WINCH);
  message.mutable_win()->set_rows(rows);
  message.mutable_win()->set_cols(cols);
  return message;
}

// One AttachSession call as a cloud client makes it: messages go in, terminal output is gathered
// by a reader thread.
class AttachClient {
 public:
  explicit AttachClient(robot_pty::PtyService::Stub& stub) : stream_(stub.AttachSession(&context_)) {
    reader_ = std::thread([this] {
      PtyMsg message;
      while (stream_->Read(&message)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (message.type() == PtyMsg::DATA) output_ += message.data();
        else other_messages_++;
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~AttachClient() {
    context_.TryCancel();
    if (reader_.joinable()) reader_.join();
  }

  bool Send(const PtyMsg& message) { return stream_->Write(message); }

  // Waits for `text` in the output after the previous match, and moves past it.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t at = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
      at = output_.find(text, seen_);
      return at != std::string::npos || ended_;
    });
    if (at == std::string::npos) at = output_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }

  // The first match of `pattern` in the output after the previous match.
  std::smatch WaitForPattern(const std::regex& pattern) {
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch match;
    changed_.wait_for(lock, kPatience, [&] {
      copy_ = output_.substr(seen_);
      return std::regex_search(copy_, match, pattern) || ended_;
    });
    if (!match.empty()) seen_ += match.position(0) + match.length(0);
    return match;
  }

  // True when the server ended the call by itself within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // Half-closes, reads to the end and gives the call's status.
  grpc::Status Finish() {
    stream_->WritesDone();
    reader_.join();
    return stream_->Finish();
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }
  int other_messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return other_messages_;
  }
  grpc::ClientContext& context() { return context_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<PtyMsg, PtyMsg>> stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  std::string copy_;  // what WaitForPattern's match points into
  size_t seen_ = 0;
  int other_messages_ = 0;
  bool ended_ = false;
};

class PtySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake login, executable whatever mode bits the checkout gave it, first on PATH.
    std::filesystem::copy_file(SYSSERVD_FAKE_LOGIN, bin_.File("login"));
    chmod(bin_.File("login").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path == nullptr ? "" : path;
    setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
    Serve(support::UnlimitedBudgets());
  }

  // Serves a new service that holds what its sessions and attaches cost in `budgets`, in place of
  // the one before.
  void Serve(support::Budgets budgets) {
    host_->Shutdown();
    service_->CloseAll();
    host_ = std::make_shared<rpc::GrpcServerHost>();
    service_ = std::make_shared<PtySession>(std::move(budgets));
    robot_pty::RegisterPtyServiceServer(*host_, service_);
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(host_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = robot_pty::PtyService::NewStub(channel_);
  }

  void TearDown() override {
    host_->Shutdown();
    service_->CloseAll();
    // Every login this test started is collected: no zombies stay behind.
    EXPECT_TRUE(Eventually([] { return Children().empty(); })) << Children().size() << " left";
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // Starts a session and gives its raw id.
  std::string Create(std::optional<std::pair<uint32_t, uint32_t>> size = std::pair{24u, 80u}) {
    robot_pty::CreateSessionsResponse reply;
    grpc::Status status = TryCreate(&reply, size);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.result(), robot_pty::SUCCESS);
    EXPECT_EQ(reply.sessionid().uuid().size(), 16u);
    return reply.sessionid().uuid();
  }
  grpc::Status TryCreate(robot_pty::CreateSessionsResponse* reply,
                         std::optional<std::pair<uint32_t, uint32_t>> size = std::pair{24u, 80u}) {
    robot_pty::CreateSessionsRequest request;
    (*request.mutable_envs())["IGNORED"] = "yes";
    if (size) {
      request.mutable_win()->set_rows(size->first);
      request.mutable_win()->set_cols(size->second);
    }
    grpc::ClientContext context;
    return stub_->CreateSession(&context, request, reply);
  }

  // The status of a CreateSession call, or of an attach to `session` when one is named, which the
  // client ends at once. An attach refused for want of what it holds may end before its first
  // message is sent.
  grpc::Status CreateOrAttach(const std::optional<std::string>& session) {
    if (!session) {
      robot_pty::CreateSessionsResponse reply;
      return TryCreate(&reply);
    }
    AttachClient attach(*stub_);
    (void)attach.Send(AttachMsg(*session));
    return attach.Finish();
  }

  // CreateSession called on the service itself, as the tunnel calls it, on a call of `context`.
  support::Result<robot_pty::CreateSessionsResponse> CreateDirectly(
      const std::shared_ptr<rpc::Context>& context) {
    return testing_support::CallDirectly(context, "robot_pty.PtyService/CreateSession",
                                         [&](rpc::CallContext& call) {
                                           return service_->CreateSession(call, robot_pty::CreateSessionsRequest());
                                         });
  }

  std::set<std::string> Listed() {
    grpc::ClientContext context;
    robot_pty::ListSessionsResponse reply;
    grpc::Status status = stub_->ListSessions(&context, google::protobuf::Empty(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::set<std::string> ids;
    for (const auto& session : reply.activesessions()) ids.insert(session.sessionid().uuid());
    return ids;
  }

  grpc::Status Close(const std::optional<std::string>& raw_id) {
    robot_pty::CloseSessionRequest request;
    if (raw_id) request.mutable_sessionid()->set_uuid(*raw_id);
    grpc::ClientContext context;
    robot_pty::CloseSessionResponse reply;
    grpc::Status status = stub_->CloseSession(&context, request, &reply);
    if (status.ok()) {
      EXPECT_EQ(reply.result(), robot_pty::SUCCESS);
    }
    return status;
  }

  // Attaches to the session and waits for the login's greeting; gives the login's pid.
  pid_t AttachAndGreet(AttachClient& attach, const std::string& raw_id) {
    EXPECT_TRUE(attach.Send(AttachMsg(raw_id)));
    std::smatch greeting =
        attach.WaitForPattern(std::regex(R"(login: root pid=(\d+) term=xterm-256color)"));
    EXPECT_FALSE(greeting.empty()) << attach.output();
    EXPECT_TRUE(attach.WaitFor("fake$ ")) << attach.output();
    return greeting.empty() ? 0 : std::stoi(greeting[1]);
  }

  testing_support::TempDir bin_;
  std::string saved_path_;
  std::shared_ptr<rpc::GrpcServerHost> host_ = std::make_shared<rpc::GrpcServerHost>();
  std::shared_ptr<PtySession> service_ = std::make_shared<PtySession>(support::UnlimitedBudgets());
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<robot_pty::PtyService::Stub> stub_;
};

TEST_F(PtySessionTest, GetVersionAnswersTheServiceStamp) {
  grpc::ClientContext context;
  utils::ServiceVersion reply;
  grpc::Status status = stub_->GetVersion(&context, google::protobuf::Empty(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.version(), "20240129212000");
}

TEST_F(PtySessionTest, AttachCarriesInputOutputAndWindowSizeUntilClose) {
  std::string id = Create({{24, 80}});
  EXPECT_EQ(Listed(), std::set<std::string>{id});

  AttachClient attach(*stub_);
  pid_t pid = AttachAndGreet(attach, id);
  ASSERT_GT(pid, 0);

  // Bytes reach the terminal as sent, however they are split; an empty DATA writes nothing.
  for (const char* piece : {"h\xc3\xa9llo w", "", "\xc3", "\xb6rld\n"}) ASSERT_TRUE(attach.Send(DataMsg(piece)));
  EXPECT_TRUE(attach.WaitFor("echo: h\xc3\xa9llo w\xc3\xb6rld\r\n")) << attach.output();

  ASSERT_TRUE(attach.Send(DataMsg("size\n")));
  EXPECT_TRUE(attach.WaitFor("size: 24 80")) << attach.output();
  ASSERT_TRUE(attach.Send(WinchMsg(33, 101)));
  ASSERT_TRUE(attach.Send(DataMsg("size\n")));
  EXPECT_TRUE(attach.WaitFor("size: 33 101")) << attach.output();
  // A WINCH without a size keeps the current one; a DATA without data writes nothing.
  ASSERT_TRUE(attach.Send(Message(PtyMsg::WINCH)));
  ASSERT_TRUE(attach.Send(Message(PtyMsg::DATA)));
  ASSERT_TRUE(attach.Send(DataMsg("size\n")));
  EXPECT_TRUE(attach.WaitFor("size: 33 101")) << attach.output();

  // CLOSE ends the call with "EOF" and closes the session; its login is collected.
  ASSERT_TRUE(attach.Send(Message(PtyMsg::CLOSE)));
  EXPECT_TRUE(attach.WaitEnded(kPatience));
  grpc::Status status = attach.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "EOF");
  EXPECT_EQ(attach.other_messages(), 0);  // the service sends DATA only
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));

  AttachClient again(*stub_);
  ASSERT_TRUE(again.Send(AttachMsg(id)));
  status = again.Finish();
  EXPECT_EQ(status.error_message(), "Session " + CanonicalId(id) + " Not Found");
}

TEST_F(PtySessionTest, WindowSizesAreCutToSixteenBits) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint32_t, uint32_t>> created;
    std::optional<std::pair<uint32_t, uint32_t>> winch;
    std::string shown;
  };
  const Case cases[] = {
      {"rows 65536 become 0", {{65536, 80}}, std::nullopt, "size: 0 80"},
      {"both sides cut", {{65536 + 24, 65536 + 80}}, std::nullopt, "size: 24 80"},
      {"no size at creation", std::nullopt, std::nullopt, "size: 0 0"},
      {"WINCH cut too", {{24, 80}}, {{65536 + 40, 131072 + 120}}, "size: 40 120"},
  };
  for (const Case& c : cases) {
    std::string id = Create(c.created);
    AttachClient attach(*stub_);
    AttachAndGreet(attach, id);
    if (c.winch) {
      ASSERT_TRUE(attach.Send(WinchMsg(c.winch->first, c.winch->second)));
    }
    ASSERT_TRUE(attach.Send(DataMsg("size\n")));
    EXPECT_TRUE(attach.WaitFor(c.shown)) << c.name << ": " << attach.output();
    ASSERT_TRUE(attach.Send(Message(PtyMsg::CLOSE)));
    EXPECT_EQ(attach.Finish().error_message(), "EOF") << c.name;
  }
}

TEST_F(PtySessionTest, RefusedAttachesLeaveTheSessionAlone) {
  std::string id = Create();
  std::string unknown(16, '\x42');
  struct Case {
    const char* name;
    std::vector<PtyMsg> sent;
    std::string error;
  };
  PtyMsg data_first = DataMsg("hello\n");
  PtyMsg no_id = Message(PtyMsg::ATTACH);
  PtyMsg short_id = AttachMsg("abc");
  const Case cases[] = {
      {"first message not ATTACH", {data_first}, "Not ATTACH TYPE"},
      {"ATTACH without session id", {no_id}, "No Sessionid"},
      {"id of the wrong length", {short_id}, "invalid UUID (got 3 bytes)"},
      {"unknown id", {AttachMsg(unknown)}, "Session " + CanonicalId(unknown) + " Not Found"},
      {"stream ends before ATTACH", {}, "EOF"},
  };
  for (const Case& c : cases) {
    AttachClient attach(*stub_);
    for (const PtyMsg& message : c.sent) ASSERT_TRUE(attach.Send(message)) << c.name;
    grpc::Status status = attach.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(status.error_message(), c.error) << c.name;
    EXPECT_TRUE(attach.output().empty()) << c.name;
  }
  EXPECT_EQ(Listed(), std::set<std::string>{id});
  // The terminal still has everything the login wrote: nothing was read by the refused attaches.
  AttachClient attach(*stub_);
  EXPECT_GT(AttachAndGreet(attach, id), 0);
}

// An attach that ends without closing the session must not take terminal output with it: its
// output pump stops before reading what the next attach is to see. (Each attach here ends on the
// server's side before the next starts; a client that cancels cannot know when that happens.)
TEST_F(PtySessionTest, EndedAttachLeavesOutputForTheNextOne) {
  std::string id = Create();
  auto unsupported_type = [](AttachClient& attach) {
    EXPECT_TRUE(attach.Send(Message(PtyMsg::ATTACH_RESPONSE)));
    return attach.Finish();
  };
  struct Case {
    const char* name;
    std::function<grpc::Status(AttachClient&)> end;
    std::string error;
  };
  const Case cases[] = {
      {"unsupported message type", unsupported_type, "Input Not Support Type"},
      {"client ends its stream", [](AttachClient& attach) { return attach.Finish(); }, "EOF"},
  };
  {
    AttachClient first(*stub_);
    AttachAndGreet(first, id);
    EXPECT_EQ(first.Finish().error_message(), "EOF");
  }
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AttachClient ending(*stub_);
      ASSERT_TRUE(ending.Send(AttachMsg(id)));
      ASSERT_TRUE(ending.Send(DataMsg("\n")));
      ASSERT_TRUE(ending.WaitFor("fake$ ")) << ending.output();
      grpc::Status status = c.end(ending);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), c.error);
      EXPECT_EQ(Listed(), std::set<std::string>{id});

      // The terminal's echo of the line comes first: an output pump of the ended attach still
      // waiting in a read would have taken it.
      AttachClient next(*stub_);
      ASSERT_TRUE(next.Send(AttachMsg(id)));
      std::string line = "round " + std::to_string(round);
      ASSERT_TRUE(next.Send(DataMsg(line + "\n")));
      EXPECT_TRUE(next.WaitFor(line + "\r\necho: " + line + "\r\nfake$ ")) << next.output();
      EXPECT_EQ(unsupported_type(next).error_message(), "Input Not Support Type");
    }
  }
}

// An attach whose call ends (here the client cancels it) leaves its session and login for the
// next attach, even while its input waits for a login that reads none: the rest of that input is
// dropped, which is logged, and holds up nothing of the next attach.
TEST_F(PtySessionTest, AnAttachEndedWhileItsInputWaitsLeavesTheSession) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "log goes to the journal";
  auto tasks = support::Budget::Make("tasks", 100);
  Serve(support::Budgets{tasks, support::Budget::Make("descriptors", 100)});
  const std::string id = Create();
  const int64_t session_tasks = tasks->held();
  testing_support::LogCapture log;
  pid_t pid = 0;
  {
    AttachClient ending(*stub_);
    pid = AttachAndGreet(ending, id);
    ASSERT_TRUE(ending.Send(DataMsg("flood\n")));
    ASSERT_TRUE(ending.WaitFor("flood flood")) << ending.output();
    // Lines the login never reads, far more than the terminal takes in (about 20 KB). The
    // terminal echoes what it takes: the first '#' shows that the attach is writing them.
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += std::string(99, '#') + "\n";
    ASSERT_TRUE(ending.Send(DataMsg(lines)));
    ASSERT_TRUE(ending.WaitFor("#")) << "no input reached the terminal";
    ending.context().TryCancel();
  }
  // The attach has ended once it has given back its pumps.
  ASSERT_TRUE(Eventually([&] { return tasks->held() <= session_tasks; })) << tasks->held();
  EXPECT_EQ(Listed(), std::set<std::string>{id});
  EXPECT_FALSE(Gone(pid));
  EXPECT_EQ(log.Count("PTY(" + CanonicalId(id) + ") Input dropped: "), 1) << log.Text();
  EXPECT_EQ(log.Count(" bytes not written, the attach ended"), 1) << log.Text();
  EXPECT_EQ(log.Count("Closed"), 0) << log.Text();

  // The next attach reads the login's output, and its CLOSE, which waits for no input of the
  // ended attach, closes the session.
  AttachClient next(*stub_);
  ASSERT_TRUE(next.Send(AttachMsg(id)));
  EXPECT_TRUE(next.WaitFor("flood flood")) << next.output();
  ASSERT_TRUE(next.Send(Message(PtyMsg::CLOSE)));
  EXPECT_EQ(next.Finish().error_message(), "EOF");
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
}

// A CLOSE sent behind input that the login does not read is read all the same: it closes the
// session and ends the login, and the input still waiting is dropped.
TEST_F(PtySessionTest, ACloseBehindInputTheLoginDoesNotTakeClosesTheSession) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "log goes to the journal";
  const std::string id = Create();
  testing_support::LogCapture log;
  AttachClient attach(*stub_);
  const pid_t pid = AttachAndGreet(attach, id);
  ASSERT_TRUE(attach.Send(DataMsg("flood\n")));
  ASSERT_TRUE(attach.WaitFor("flood flood")) << attach.output();
  // More than the terminal takes in, in two messages, less than the attach reads ahead.
  const std::string lines = [] {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += std::string(99, '#') + "\n";
    return lines;
  }();
  ASSERT_TRUE(attach.Send(DataMsg(lines)));
  ASSERT_TRUE(attach.Send(DataMsg(lines)));
  ASSERT_TRUE(attach.WaitFor("#")) << "no input reached the terminal";
  ASSERT_TRUE(attach.Send(Message(PtyMsg::CLOSE)));
  ASSERT_TRUE(attach.WaitEnded(kPatience)) << "the attach outlived its CLOSE";
  EXPECT_EQ(attach.Finish().error_message(), "EOF");
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_EQ(log.Count("PTY(" + CanonicalId(id) + ") Input dropped: "), 1) << log.Text();
}

TEST_F(PtySessionTest, ProgramExitClosesTheSession) {
  std::string id = Create();
  AttachClient attach(*stub_);
  pid_t pid = AttachAndGreet(attach, id);
  ASSERT_TRUE(attach.Send(DataMsg("exit\n")));
  // What the program wrote before it went is delivered, then the session is closed and the
  // program collected.
  EXPECT_TRUE(attach.WaitFor("bye\r\n")) << attach.output();
  EXPECT_TRUE(Eventually([&] { return Listed().empty(); }));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  grpc::Status status = attach.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "read /dev/ptmx: input/output error");
}

TEST_F(PtySessionTest, CloseSessionClosesOnceAndCollectsTheLogin) {
  std::string first = Create();
  std::string second = Create();
  EXPECT_EQ(Listed(), (std::set<std::string>{first, second}));

  AttachClient attach(*stub_);
  pid_t pid = AttachAndGreet(attach, first);
  ASSERT_TRUE(Close(first).ok());
  // Closing hangs the terminal up at once, even while it is attached.
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_EQ(Listed(), std::set<std::string>{second});
  // The attach ends by itself; a half-close before that could end it first, with "EOF".
  EXPECT_TRUE(attach.WaitEnded(kPatience));
  grpc::Status ended = attach.Finish();
  EXPECT_EQ(ended.error_message(), "read /dev/ptmx: file already closed");

  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::string error;
  };
  const Case cases[] = {
      {"closed already", first, "Session " + CanonicalId(first) + " Not Found"},
      {"never existed", std::string(16, '\x07'), "Session " + CanonicalId(std::string(16, '\x07')) + " Not Found"},
      {"no id", std::nullopt, "pbUuid is nil"},
      {"id of the wrong length", std::string(17, 'x'), "invalid UUID (got 17 bytes)"},
  };
  for (const Case& c : cases) {
    grpc::Status status = Close(c.id);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(status.error_message(), c.error) << c.name;
  }
  EXPECT_EQ(Listed(), std::set<std::string>{second});
}

TEST_F(PtySessionTest, ListSessionsGivesIdsAndCreationTimes) {
  EXPECT_TRUE(Listed().empty());
  auto before = std::chrono::system_clock::now();
  std::string id = Create();
  auto after = std::chrono::system_clock::now();
  grpc::ClientContext context;
  robot_pty::ListSessionsResponse reply;
  ASSERT_TRUE(stub_->ListSessions(&context, google::protobuf::Empty(), &reply).ok());
  ASSERT_EQ(reply.activesessions_size(), 1);
  EXPECT_EQ(reply.activesessions(0).sessionid().uuid(), id);
  const auto& created = reply.activesessions(0).create_time();
  auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(created.seconds()) + std::chrono::nanoseconds(created.nanos())));
  EXPECT_LE(before, when);
  EXPECT_LE(when, after);
}

TEST_F(PtySessionTest, MastersAreNotInheritedByOtherLogins) {
  Create();
  Create();
  std::map<pid_t, char> logins = Children();
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& [pid, state] : logins) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ignored;
      std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
      EXPECT_EQ(target.find("ptmx"), std::string::npos) << pid << " holds " << target;
    }
  }
}

TEST_F(PtySessionTest, CloseAllClosesEverySession) {
  std::string attached = Create();
  Create();
  AttachClient attach(*stub_);
  AttachAndGreet(attach, attached);
  ASSERT_EQ(Children().size(), 2u);

  service_->CloseAll();
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Eventually([] { return Children().empty(); }));
  EXPECT_EQ(attach.Finish().error_message(), "read /dev/ptmx: file already closed");
  // The table stays usable.
  std::string later = Create();
  EXPECT_EQ(Listed(), std::set<std::string>{later});
}

TEST_F(PtySessionTest, DroppingTheServiceClosesItsSessions) {
  Create();
  ASSERT_EQ(Children().size(), 1u);
  host_->Shutdown();
  host_.reset();  // the host held the service too
  service_.reset();
  EXPECT_TRUE(Eventually([] { return Children().empty(); }));
  host_ = std::make_shared<rpc::GrpcServerHost>();
  service_ = std::make_shared<PtySession>(support::UnlimitedBudgets());
}

TEST_F(PtySessionTest, LoginMissingFromPathFailsCreate) {
  testing_support::TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  grpc::ClientContext context;
  robot_pty::CreateSessionsResponse reply;
  grpc::Status status = stub_->CreateSession(&context, robot_pty::CreateSessionsRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "exec: \"login\": executable file not found in $PATH");
  EXPECT_TRUE(Listed().empty());
}

TEST_F(PtySessionTest, LogLinesNameTheSession) {
  if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "log goes to the journal";
  std::string id = Create();
  AttachClient attach(*stub_);
  AttachAndGreet(attach, id);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(attach.Send(Message(PtyMsg::CLOSE)));
  attach.Finish();
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string name = CanonicalId(id);
  for (const std::string& line : {"PTY(" + name + ") Input read end",
                                  "PTY(" + name + ") Input or Output exit: EOF",
                                  "PTY(" + name + ") Closed", "PTY(" + name + ") Output exit"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A session or attach beyond the service's budgets is refused with code 8 and leaves the sessions
// and attaches that run alone; once they end, what they held is back and a new session is made.
TEST_F(PtySessionTest, SessionsAndAttachesBeyondTheBudgetsAreRefused) {
  struct Case {
    const char* name;
    int64_t descriptors;
    int64_t tasks;
    int attaches;          // made to the one session before the refusal
    bool session_refused;  // else the next attach is
    std::string refusal;
    int64_t kept = 0;  // tasks the budget keeps for short calls
  };
  // A session holds 2 descriptors (5 while it starts) and 2 tasks; an attach 1 and 2. Both leave
  // the tasks kept for short calls.
  const Case cases[] = {
      {"descriptors for a session", 6, 100, 0, true, "terminal session: no descriptors left (2 of 6 held)"},
      {"tasks for a session", 100, 3, 0, true, "terminal session: no tasks left (2 of 3 held)"},
      {"descriptors for an attach", 5, 100, 3, false, "terminal attach: no descriptors left (5 of 5 held)"},
      {"tasks for an attach", 100, 5, 1, false, "terminal attach: no tasks left (4 of 5 held)"},
      {"tasks kept for short calls from a session", 100, 5, 0, true,
       "terminal session: no tasks left (2 of 5 held, 2 kept for other work)", 2},
      {"tasks kept for short calls from an attach", 100, 6, 1, false,
       "terminal attach: no tasks left (4 of 6 held, 2 kept for other work)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptors = support::Budget::Make("descriptors", c.descriptors);
    auto tasks = support::Budget::Make("tasks", c.tasks, c.kept);
    Serve(support::Budgets{tasks, descriptors});
    const std::string id = Create();
    std::vector<std::unique_ptr<AttachClient>> attaches;
    for (int i = 0; i < c.attaches; ++i) {
      const int64_t held_descriptors = descriptors->held();
      const int64_t held_tasks = tasks->held();
      attaches.push_back(std::make_unique<AttachClient>(*stub_));
      ASSERT_TRUE(attaches.back()->Send(AttachMsg(id)));
      // Attached once it holds what it takes.
      EXPECT_TRUE(Eventually([&] {
        return descriptors->held() > held_descriptors && tasks->held() > held_tasks;
      }));
    }
    grpc::Status refused = CreateOrAttach(c.session_refused ? std::nullopt : std::optional(id));
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), c.refusal);
    EXPECT_EQ(Listed(), std::set<std::string>{id});
    if (!attaches.empty()) {
      // The attaches of a session share its output: one of them gets the answer.
      ASSERT_TRUE(attaches[0]->Send(DataMsg("still\n")));
      EXPECT_TRUE(Eventually([&] {
        return std::any_of(attaches.begin(), attaches.end(), [](const auto& attach) {
          return attach->output().find("echo: still") != std::string::npos;
        });
      }));
    }

    attaches.clear();
    service_->CloseAll();
    EXPECT_TRUE(Eventually([&] { return descriptors->held() == 0 && tasks->held() == 0; }))
        << descriptors->held() << " descriptors and " << tasks->held() << " tasks still held";
    const std::string made = Create();
    EXPECT_EQ(Listed(), std::set<std::string>{made});
  }
}

// A terminal thread that cannot be started fails its call with code 8; nothing is left behind,
// the sessions stay as they were and the next call is served.
TEST_F(PtySessionTest, ThreadStartsThatFailFailOnlyTheirCall) {
  struct Case {
    const char* name;
    int failing_start;  // counted from the call's own handler thread, the first
    bool create;        // else an attach
    std::string error;
  };
  const Case cases[] = {
      // The first login of a service starts its reaper.
      {"the child reaper", 2, true, "no thread left for the child reaper"},
      {"the input pump", 2, false, "no thread left for the terminal's input pump"},
      {"the output pump", 3, false, "no thread left for the terminal's output pump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> attached;
    if (!c.create) attached = Create();
    const std::set<std::string> listed = Listed();
    const std::set<pid_t> logins = ChildPids();
    support::FailThreadStarts(c.failing_start);
    grpc::Status failed = CreateOrAttach(attached);
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(failed.error_message(), c.error);
    EXPECT_EQ(Listed(), listed);
    EXPECT_EQ(ChildPids(), logins);
    // The next calls are served: a new session, attached, greets, and so does the session whose
    // attach failed (that attach took none of its output).
    std::vector<std::string> next = {Create()};
    if (attached) next.push_back(*attached);
    for (const std::string& id : next) {
      AttachClient attach(*stub_);
      EXPECT_GT(AttachAndGreet(attach, id), 0);
    }
  }
}

// Carried calls end with their tunnel, before the tunnel's sessions are closed (CloseAll). A call
// that has ended starts no login, and a session made while its call ends is not kept, even when
// the table was closed before the session got into it.
TEST_F(PtySessionTest, SessionsOfEndedCallsAreNotKept) {
  // A login started and closed at once is soon gone from the children; a service with nothing to
  // start one with tells that the ended call did not try: it would be refused for want of
  // descriptors.
  Serve(support::Budgets{support::Budget::Make("tasks", 0), support::Budget::Make("descriptors", 0)});
  auto ended = rpc::Context::WithCancel(rpc::Context::Background());
  ended->Cancel();
  EXPECT_EQ(CreateDirectly(ended).status().message(), "context canceled");
  EXPECT_TRUE(Children().empty()) << "a login was started";
  Serve(support::UnlimitedBudgets());

  // The tunnel ends at a different moment of each creation, from before it starts to after it.
  for (int round = 0; round < 30; ++round) {
    auto context = rpc::Context::WithCancel(rpc::Context::Background());
    std::thread tunnel_ends([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      context->Cancel();
      service_->CloseAll();
    });
    CreateDirectly(context);
    tunnel_ends.join();
    EXPECT_TRUE(Listed().empty()) << "round " << round;
    service_->CloseAll();
  }
  EXPECT_TRUE(Eventually([] { return Children().empty(); }));
}

// A session the system refuses a descriptor (the process's table is full) is refused for want of a
// resource, code 8, as the budgets' refusals are; nothing is left of it, and once descriptors are
// free the next session is made.
TEST_F(PtySessionTest, ASessionTheSystemRefusesADescriptorIsRefusedWithCode8) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test leaves none of";
#endif
#endif
  std::optional<support::Result<robot_pty::CreateSessionsResponse>> created;
  {
    testing_support::FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    created = CreateDirectly(rpc::Context::WithCancel(rpc::Context::Background()));
  }
  const support::Result<robot_pty::CreateSessionsResponse>& refused = *created;

  EXPECT_EQ(static_cast<int>(refused.status().code()), static_cast<int>(support::Code::kResourceExhausted));
  EXPECT_EQ(refused.status().message(), "open /dev/ptmx: too many open files");
  EXPECT_TRUE(Children().empty()) << "a login was started";
  const std::string made = Create();
  EXPECT_EQ(Listed(), std::set<std::string>{made});
}

TEST(LookPathTest, FindsTheFirstExecutableInAbsoluteDirectories) {
  testing_support::TempDir root;
  std::string plain = root.Write("plain/tool", "");
  std::string runnable = root.Write("runnable/tool", "#!/bin/sh\n");
  std::string later = root.Write("later/tool", "#!/bin/sh\n");
  chmod(runnable.c_str(), 0755);
  chmod(later.c_str(), 0755);
  root.Write("dir/tool/inside", "");
  std::string base = root.path().string();
  std::string not_found = "exec: \"tool\": executable file not found in $PATH";
  struct Case {
    std::string search_path;
    std::string expected;  // a path, or the error text
  };
  const Case cases[] = {
      {base + "/runnable:" + base + "/later", runnable},
      {base + "/plain:" + base + "/dir:" + base + "/later", later},
      {"::" + base + "/missing:" + base + "/plain", not_found},
      {"", not_found},
  };
  for (const Case& c : cases) {
    support::Result<std::string> found = LookPath("tool", c.search_path);
    EXPECT_EQ(found.ok() ? *found : found.status().message(), c.expected) << c.search_path;
  }
  // A relative directory is never searched, even when it holds the program.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  support::Result<std::string> relative = LookPath("tool", "runnable");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.status().message(), not_found);
}

TEST(ChildReaperTest, ReapsOnlyTheChildrenItWatches) {
  pid_t watched = fork();
  if (watched == 0) _exit(3);
  pid_t other = fork();
  if (other == 0) _exit(4);
  {
    ChildReaper reaper;
    ASSERT_TRUE(reaper.Watch(watched));
    reaper.Nudge();
  }  // the reaper goes on after its owner is gone
  EXPECT_TRUE(Eventually([&] { return Gone(watched); }));
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other) << "the other child's status was taken";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

// A child's tasks count until it has been reaped. A reaper that cannot have its thread takes
// nothing: the child stays the caller's to collect, and the next child is watched.
TEST(ChildReaperTest, HoldsAChildsTasksUntilItIsReaped) {
  auto tasks = support::Budget::Make("tasks", 10);
  ChildReaper reaper;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);  // exits once the test closes the gate
    _exit(0);
  }
  close(gate[0]);

  auto share = [&] { return std::move(tasks->Take(2, "child")).value(); };
  support::FailThreadStarts(1);
  EXPECT_FALSE(reaper.Watch(child, share()));
  EXPECT_EQ(tasks->held(), 0);

  ASSERT_TRUE(reaper.Watch(child, share()));
  EXPECT_EQ(tasks->held(), 2);
  close(gate[1]);
  reaper.Nudge();
  EXPECT_TRUE(Eventually([&] { return tasks->held() == 0; }));
  EXPECT_TRUE(Gone(child));
}

}  // namespace
}  // namespace sysservd
