#include "daemon/services/config_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_config_manage.grpc.pb.h"
#include "fakes/hardware_store.h"
#include "fakes/local_peer.h"
#include "fakes/operate_config_server.h"
#include "rpc/grpc_host.h"
#include "support/files.h"
#include "support/full_descriptor_table.h"
#include "support/test_files.h"
#include "support/uuid.h"
#include "support/without_waiting.h"

namespace sysservd {
namespace {

namespace fs = std::filesystem;
using manage_task_map::GetConfigsByRobotIdResp;
using manage_task_map::OperateConfigFile;
using testing_support::ReadFile;
using Tree = std::map<std::string, std::string>;

// The device id as the identity store holds it, and its 16 bytes.
constexpr char kDeviceHex[] = "8f3c2a105b7e4d219a6f0c1d2e3f4a5b";
const std::string kDeviceBytes = std::string(support::Uuid::FromHex(kDeviceHex)->raw());
constexpr char kIdA[] = "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90";
constexpr char kIdB[] = "5d2c7e31-9a4b-4f60-8e1d-3c7b9a2f6e14";
// An id the server might send that is not 16 bytes long.
constexpr char kShortId[] = "12345678";

// A file record. `id` is canonical UUID text, kShortId for a bad id, or "" for none; `real`
// defaults to `file_name`.
OperateConfigFile File(const std::string& file_name, const std::string& id,
                       const std::string& version, const std::string& content,
                       const std::string& service = "",
                       std::optional<std::string> real = std::nullopt) {
  OperateConfigFile file;
  file.set_filename(file_name);
  if (id == kShortId) {
    file.mutable_id()->set_uuid(kShortId);
  } else if (!id.empty()) {
    *file.mutable_id() = support::FromUUID(*support::Uuid::Parse(id));
  }
  file.set_version(version);
  file.set_filecontent(content);
  file.set_servicename(service);
  file.set_realconfigname(real.value_or(file_name));
  return file;
}

GetConfigsByRobotIdResp Reply(const std::vector<OperateConfigFile>& files, bool conflict = false) {
  GetConfigsByRobotIdResp reply;
  for (const OperateConfigFile& file : files) *reply.add_configs() = file;
  if (conflict) reply.add_conflicts()->set_realconfigname("a.yaml");
  return reply;
}

// One version-file entry as the sync writes it.
std::string Entry(const std::string& name, const std::string& id, const std::string& version) {
  return name + ":\n  id: " + id + "\n  version: " + version + "\n";
}

// Everything below `root` by relative path: a file's content, "<dir>" for a directory, "-> target"
// for a symbolic link (never followed).
Tree TreeOf(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[relative] = "<dir>";
    } else {
      tree[relative] = ReadFile(it->path().string());
    }
  }
  return tree;
}

// The inode of everything below `root` by path: a file replaced has a new one.
std::map<std::string, ino_t> Inodes(const fs::path& root) {
  std::map<std::string, ino_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0) found[entry.path().string()] = info.st_ino;
  }
  return found;
}

// Lays out `tree` (as TreeOf gives it) below `root`.
void Plant(const fs::path& root, const Tree& tree) {
  for (const auto& [relative, content] : tree) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    if (content == "<dir>") {
      fs::create_directories(path);
    } else if (content.rfind("-> ", 0) == 0) {
      fs::create_symlink(content.substr(3), path);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
  }
}

// "[LEVEL] message" as the logger writes it, followed by the caller's location.
bool Logged(const std::string& log, const std::string& level, const std::string& message) {
  return log.find("[" + level + "] " + message + " ") != std::string::npos;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

class ConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::HardwareStore::Get().Reset({{"uuid", kDeviceHex}});
    fs::create_directories(config_path_);
  }

  std::shared_ptr<ConfigSync> Sync(const std::string& config_path, ConfigSyncOptions options = {}) {
    return std::make_shared<ConfigSync>(stub_, config_path, version_, options);
  }

  std::string RunCron(ConfigSync& sync) {
    ::testing::internal::CaptureStderr();
    sync.NewCronCompare(root_);
    return ::testing::internal::GetCapturedStderr();
  }

  // Serves RobotConfigManage over `sync` on a local gRPC server, as the tunnel would.
  void Serve(std::shared_ptr<ConfigSync> sync) {
    host_ = std::make_unique<rpc::GrpcServerHost>();
    robot_config_manage::RegisterRobotConfigManageServiceServer(
        *host_, std::make_shared<RobotConfigManage>(std::move(sync)));
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    client_ = robot_config_manage::RobotConfigManageService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(host_->port()), grpc::InsecureChannelCredentials()));
  }

  grpc::Status Trigger(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    google::protobuf::Empty response;
    return client_->TriggerConfigsUpdate(&context, google::protobuf::Empty(), &response);
  }

  // The tree below the configuration directory.
  Tree Configs() const { return TreeOf(config_path_); }

  testing_support::TempDir dir_;
  std::string config_path_ = dir_.File("configs");
  std::string version_ = dir_.File("configs/versions.yaml");
  fakes::OperateConfigServer server_;
  fakes::LocalPeer peer_{&server_};
  std::shared_ptr<manage_task_map::OperateConfigServer::StubInterface> stub_ =
      manage_task_map::OperateConfigServer::NewStub(peer_.Channel());
  std::shared_ptr<rpc::Context> root_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::unique_ptr<rpc::GrpcServerHost> host_;
  std::unique_ptr<robot_config_manage::RobotConfigManageService::Stub> client_;
};

// A robot's life from installation on: each step changes the server's set or the local tree and
// runs the scheduled job once.
TEST_F(ConfigSyncTest, ScheduledRunsFollowTheServerSet) {
  fs::remove_all(config_path_);
  auto sync = Sync(config_path_);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync->CheckDirAndCreate().ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t at = 0;
  for (const std::string& line :
       {config_path_, std::string("configDir not exist, creating..."),
        std::string("configDir create success"), std::string("versionFile not exist, creating..."),
        std::string("versionFile create success")}) {
    at = log.find("[INFO] " + line + " ", at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  ASSERT_EQ(Configs(), (Tree{{"versions.yaml", ""}}));

  const std::string cfg = config_path_;
  const std::string versions_ab = Entry("a.yaml", kIdA, "\"2\"") + Entry("b.yaml", kIdB, "\"1.0\"");
  struct Step {
    std::string what;
    GetConfigsByRobotIdResp reply;
    std::function<void()> before;
    Tree expected;
    std::vector<std::string> lines;   // info lines that must be logged
    std::vector<std::string> absent;  // info lines that must not
  };
  const Step steps[] = {
      {"first run: the empty version file lacks every file",
       Reply({File("a.yaml", kIdA, "2", "alpha"), File("b.yaml", kIdB, "1.0", "beta", "svc")}),
       nullptr,
       {{"a.yaml", "alpha"}, {"svc", "<dir>"}, {"svc/b.yaml", "beta"}, {"versions.yaml", versions_ab}},
       {"cron check and update config...", "cron check and update config success."},
       {"config not change."}},
      {"unchanged set: nothing written, strays still removed",
       Reply({File("a.yaml", kIdA, "2", "alpha"), File("b.yaml", kIdB, "1.0", "beta", "svc")}),
       [&] { Plant(cfg, {{"a.yaml", "edited here"}, {"stray.txt", "x"}, {"old/empty", "<dir>"}}); },
       {{"a.yaml", "edited here"}, {"old", "<dir>"}, {"svc", "<dir>"}, {"svc/b.yaml", "beta"},
        {"versions.yaml", versions_ab}},
       {"config not change.", "Deleting file: " + cfg + "/stray.txt\n",
        "Deleting empty fileDir: " + cfg + "/old/empty\n"},
       {}},
      {"a file removed from the set",
       Reply({File("a.yaml", kIdA, "2", "alpha")}),
       nullptr,
       {{"a.yaml", "alpha"}, {"versions.yaml", Entry("a.yaml", kIdA, "\"2\"")}},
       {"Deleting file: " + cfg + "/svc/b.yaml\n", "Deleting empty fileDir: " + cfg + "/old\n",
        "Deleting empty fileDir: " + cfg + "/svc\n"},
       {"config not change."}},
      {"empty set while the version file still lists a file",
       Reply({}),
       nullptr,
       {{"versions.yaml", "{}\n"}},
       {"Deleting file: " + cfg + "/a.yaml\n"},
       {"config not change."}},
      {"empty set and empty version file: everything but the version file goes",
       Reply({}),
       [&] { Plant(cfg, {{"x/y/z.txt", "z"}, {"top.txt", "t"}}); },
       {{"versions.yaml", "{}\n"}, {"x", "<dir>"}},
       {"config not change.", "Deleting file: " + cfg + "/top.txt\n",
        "Deleting file: " + cfg + "/x/y/z.txt\n", "Deleting empty fileDir: " + cfg + "/x/y\n"},
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    server_.Answer(step.reply);
    if (step.before) step.before();
    std::string log = RunCron(*sync);
    EXPECT_EQ(Configs(), step.expected);
    for (const std::string& line : step.lines) EXPECT_TRUE(Logged(log, "INFO", line)) << line << "\n" << log;
    for (const std::string& line : step.absent) EXPECT_FALSE(Logged(log, "INFO", line)) << line;
  }
  // Every fetch asked for this robot's files.
  for (const std::string& id : server_.robot_ids()) EXPECT_EQ(id, kDeviceBytes);
}

TEST_F(ConfigSyncTest, ScheduledRunCases) {
  const std::string cfg = config_path_;
  const std::string version_a2 = Entry("a.yaml", kIdA, "\"2\"");
  struct Case {
    std::string what;
    Tree before;  // the configuration directory, version file included
    GetConfigsByRobotIdResp reply;
    grpc::Status fetch_error = grpc::Status::OK;
    std::string path_suffix;           // appended to the configured directory
    std::optional<Tree> after;         // nullopt: as before
    std::vector<std::string> lines;    // "LEVEL|message"
    std::vector<std::string> absent;   // "LEVEL|message"
  };
  const Case cases[] = {
      {"a version 2 written quoted compares equal",
       {{"a.yaml", "old"}, {"versions.yaml", version_a2}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "", std::nullopt,
       {"INFO|config not change."}, {}},
      {"an unquoted 2 edited by hand reads as a number: changed",
       {{"a.yaml", "old"}, {"versions.yaml", Entry("a.yaml", kIdA, "2")}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "",
       Tree{{"a.yaml", "alpha"}, {"versions.yaml", version_a2}},
       {}, {"INFO|config not change."}},
      {"an entry that is not a mapping: changed",
       {{"a.yaml", "old"}, {"versions.yaml", "a.yaml: 2\n"}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "",
       Tree{{"a.yaml", "alpha"}, {"versions.yaml", version_a2}},
       {}, {"INFO|config not change."}},
      {"an id that differs: changed",
       {{"a.yaml", "old"}, {"versions.yaml", Entry("a.yaml", kIdB, "\"2\"")}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "",
       Tree{{"a.yaml", "alpha"}, {"versions.yaml", version_a2}},
       {}, {"INFO|config not change."}},
      {"an id that does not convert: files written, version file kept",
       {{"versions.yaml", ""}},
       Reply({File("a.yaml", kShortId, "1", "alpha"), File("b.yaml", kIdB, "1", "beta")}),
       grpc::Status::OK, "",
       Tree{{"a.yaml", "alpha"}, {"b.yaml", "beta"}, {"versions.yaml", ""}},
       {"ERROR|change uuid err:  invalid UUID (got 8 bytes)",
        "INFO|update version_file err: invalid UUID (got 8 bytes)"},
       {}},
      {"a file that cannot be written is skipped, and left out of the version file",
       {{"versions.yaml", ""}},
       Reply({File("a.yaml", kIdA, "1", "alpha", "", "missing/a.yaml"),
              File("b.yaml", kIdB, "1", "beta")}),
       grpc::Status::OK, "",
       Tree{{"b.yaml", "beta"}, {"versions.yaml", Entry("b.yaml", kIdB, "\"1\"")}},
       {"INFO|update a.yaml err: open " + cfg + "/missing: No such file or directory \n"}, {}},
      {"a FileName twice: both files written, the later one recorded",
       {{"versions.yaml", ""}},
       Reply({File("a.yaml", kIdA, "1", "one", "", "one.yaml"),
              File("a.yaml", kIdB, "2", "two", "", "two.yaml")}),
       grpc::Status::OK, "",
       Tree{{"one.yaml", "one"}, {"two.yaml", "two"}, {"versions.yaml", Entry("a.yaml", kIdB, "\"2\"")}},
       {}, {}},
      {"a ServiceName is a subdirectory, created with its parents",
       {{"versions.yaml", ""}},
       Reply({File("b.yaml", kIdB, "v3", "beta", "svc/deep")}), grpc::Status::OK, "",
       Tree{{"svc", "<dir>"}, {"svc/deep", "<dir>"}, {"svc/deep/b.yaml", "beta"},
            {"versions.yaml", Entry("b.yaml", kIdB, "v3")}},
       {}, {}},
      {"a trailing separator on the directory: synchronised files stay",
       {{"a.yaml", "alpha"}, {"svc", "<dir>"}, {"svc/b.yaml", "beta"},
        {"versions.yaml", version_a2 + Entry("b.yaml", kIdB, "v3")}},
       Reply({File("a.yaml", kIdA, "2", "alpha"), File("b.yaml", kIdB, "v3", "beta", "svc/")}),
       grpc::Status::OK, "/", std::nullopt,
       {"INFO|config not change."}, {"INFO|Deleting file:"}},
      {"a doubled separator and a dot element on the directory: synchronised files stay",
       {{"a.yaml", "alpha"}, {"versions.yaml", version_a2}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "//.//", std::nullopt,
       {"INFO|config not change."}, {"INFO|Deleting file:"}},
      {"a conflict touches nothing",
       {{"a.yaml", "old"}, {"stray.txt", "x"}, {"versions.yaml", ""}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}, /*conflict=*/true), grpc::Status::OK, "",
       std::nullopt, {"WARN|[TriggerConfigsUpdateConFlict] \n"},
       {"INFO|cron check and update config success."}},
      {"a failed fetch touches nothing",
       {{"stray.txt", "x"}, {"versions.yaml", ""}},
       Reply({}), grpc::Status(grpc::StatusCode::UNAVAILABLE, "server down"), "", std::nullopt,
       {"ERROR|[GetConfigsByRobotId] err: server down \n"},
       {"INFO|cron check and update config success."}},
      {"a version file that is not a mapping touches nothing",
       {{"stray.txt", "x"}, {"versions.yaml", "- a.yaml\n"}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "", std::nullopt,
       {"ERROR|read versionFile err:  version file is not a YAML mapping"},
       {"INFO|cron check and update config success."}},
      {"a version file without end (a link to a device) touches nothing",
       {{"stray.txt", "x"}, {"versions.yaml", "-> /dev/zero"}},
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, "", std::nullopt,
       {fmt::format("ERROR|read versionFile err:  read {}: more than {} bytes, the most this file "
                    "may hold", version_, kMaxVersionFileBytes)},
       {"INFO|cron check and update config success."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_path_);
    Plant(config_path_, c.before);
    server_.Answer(c.reply);
    if (!c.fetch_error.ok()) server_.Fail(c.fetch_error);
    std::string log = RunCron(*Sync(config_path_ + c.path_suffix));
    EXPECT_EQ(Configs(), c.after.value_or(c.before));
    EXPECT_TRUE(Logged(log, "INFO", "cron check and update config...")) << log;
    for (const std::string& line : c.lines) {
      size_t bar = line.find('|');
      EXPECT_TRUE(Logged(log, line.substr(0, bar), line.substr(bar + 1))) << line << "\n" << log;
    }
    for (const std::string& line : c.absent) {
      size_t bar = line.find('|');
      EXPECT_EQ(log.find("[" + line.substr(0, bar) + "] " + line.substr(bar + 1)), std::string::npos)
          << line << "\n" << log;
    }
  }
}

// The version file says what was written, not what is still there: a scheduled run writes the set
// again when the path of one of its files leads to nothing, as when the server moved the file to
// another directory under the same name, id and version, or it was deleted on the robot. A set
// that is all in place is left as it is, to the inode.
TEST_F(ConfigSyncTest, FilesMissingWhereTheyBelongAreWrittenAgain) {
  const std::string cfg = config_path_;
  auto set_in = [](const std::string& service) {
    return Reply(
        {File("a.yaml", kIdA, "1", "alpha"), File("robot.yaml", kIdB, "1", "robot", service)});
  };
  const std::string versions = Entry("a.yaml", kIdA, "\"1\"") + Entry("robot.yaml", kIdB, "\"1\"");
  const Tree in_nav = {{"a.yaml", "alpha"}, {"nav", "<dir>"}, {"nav/robot.yaml", "robot"},
                       {"versions.yaml", versions}};
  const Tree in_navigation = {{"a.yaml", "alpha"}, {"navigation", "<dir>"},
                              {"navigation/robot.yaml", "robot"}, {"versions.yaml", versions}};
  struct Step {
    std::string what;
    GetConfigsByRobotIdResp reply;
    std::function<void()> before;
    Tree expected;
    bool in_place;                   // "config not change.", and every inode as it was
    std::vector<std::string> lines;  // info lines that must be logged
  };
  const Step steps[] = {
      {"first run", set_in("nav"), nullptr, in_nav, false, {}},
      {"all in place", set_in("nav"), nullptr, in_nav, true, {}},
      {"the server moves a file to another directory", set_in("navigation"), nullptr, in_navigation,
       false,
       {"Deleting file: " + cfg + "/nav/robot.yaml\n",
        "Deleting empty fileDir: " + cfg + "/nav\n"}},
      {"a file deleted on the robot", set_in("navigation"), [&] { fs::remove(cfg + "/a.yaml"); },
       in_navigation, false, {}},
      {"a directory deleted on the robot", set_in("navigation"),
       [&] { fs::remove_all(cfg + "/navigation"); }, in_navigation, false, {}},
      {"a link that leads nowhere at a file's path", set_in("navigation"),
       [&] {
         fs::remove(cfg + "/a.yaml");
         fs::create_symlink("gone.yaml", cfg + "/a.yaml");
       },
       in_navigation, false, {}},
      {"all in place again", set_in("navigation"), nullptr, in_navigation, true, {}},
  };
  Plant(cfg, {{"versions.yaml", ""}});
  auto sync = Sync(cfg);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    server_.Answer(step.reply);
    if (step.before) step.before();
    const std::map<std::string, ino_t> before = Inodes(cfg);
    std::string log = RunCron(*sync);
    EXPECT_EQ(Configs(), step.expected);
    EXPECT_TRUE(Logged(log, "INFO", "cron check and update config success.")) << log;
    EXPECT_EQ(Logged(log, "INFO", "config not change."), step.in_place) << log;
    if (step.in_place) {
      EXPECT_EQ(Inodes(cfg), before);
    }
    for (const std::string& line : step.lines) {
      EXPECT_TRUE(Logged(log, "INFO", line)) << line << "\n" << log;
    }
  }
}

// The version file lies inside the directory, so a server's file may name it. Such a file is
// refused as one that cannot be written, however the path is spelled, and the version file stays
// readable: a file written there would be replaced by the version map at once or, when the map
// cannot be written, left as a version file that stops every later run.
TEST_F(ConfigSyncTest, AFileAtTheVersionFileIsRefused) {
  const std::string cfg = config_path_;
  const OperateConfigFile beta = File("b.yaml", kIdB, "1", "beta");
  const std::string recorded = Entry("b.yaml", kIdB, "\"1\"");
  const Tree behind_a_link = {{".state", "<dir>"}, {".state/v1.yaml", recorded}, {"b.yaml", "beta"},
                              {"versions.yaml", "-> .state/v1.yaml"}};
  struct Case {
    std::string what;
    std::string version_file;  // below the configuration directory
    Tree before;
    OperateConfigFile file;  // refused
    OperateConfigFile other;
    std::string target;  // below the configuration directory
    Tree after;
  };
  const Case cases[] = {
      {"its own path", "versions.yaml", {{"versions.yaml", ""}},
       File("versions.yaml", kIdA, "1", "cloud: text"), beta, "versions.yaml",
       {{"b.yaml", "beta"}, {"versions.yaml", recorded}}},
      {"with an id that does not convert beside it", "versions.yaml", {{"versions.yaml", ""}},
       File("versions.yaml", kIdA, "1", "cloud: [text"), File("b.yaml", kShortId, "1", "beta"),
       "versions.yaml", {{"b.yaml", "beta"}, {"versions.yaml", ""}}},
      {"through a ServiceName", "state/versions.yaml", {{"state/versions.yaml", ""}},
       File("versions.yaml", kIdA, "1", "cloud: text", "state"), beta, "state/versions.yaml",
       {{"b.yaml", "beta"}, {"state", "<dir>"}, {"state/versions.yaml", recorded}}},
      {"the file a link leads to", "versions.yaml",
       {{"versions.yaml", "-> .state/v1.yaml"}, {".state/v1.yaml", ""}},
       File("v1.yaml", kIdA, "1", "cloud: text", "", ".state/v1.yaml"), beta, ".state/v1.yaml",
       behind_a_link},
      {"the link it is reached through", "versions.yaml",
       {{"versions.yaml", "-> .state/v1.yaml"}, {".state/v1.yaml", ""}},
       File("versions.yaml", kIdA, "1", "cloud: text"), beta, "versions.yaml", behind_a_link},
      {"a linked directory it is reached through", "state/versions.yaml",
       {{"state", "-> .state"}, {".state/versions.yaml", ""}},
       File("state", kIdA, "1", "cloud: text"), beta, "state",
       {{".state", "<dir>"}, {".state/versions.yaml", recorded}, {"b.yaml", "beta"},
        {"state", "-> .state"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg);
    Plant(cfg, c.before);
    server_.Answer(Reply({c.file, c.other}));
    ConfigSync sync(stub_, cfg, cfg + "/" + c.version_file);
    const std::string refusal = "\"" + cfg + "/" + c.target + "\" refused: it is the version file";
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::string log = RunCron(sync);
      EXPECT_TRUE(Logged(log, "INFO", "update " + c.file.filename() + " err: " + refusal + " \n"))
          << log;
      EXPECT_TRUE(Logged(log, "INFO", "cron check and update config success.")) << log;
      EXPECT_EQ(Configs(), c.after);
    }
  }

  // A requested update fails with the refusal, before anything is written.
  fs::remove_all(cfg);
  Plant(cfg, {{"versions.yaml", ""}});
  server_.Answer(Reply({File("versions.yaml", kIdA, "1", "cloud: text"), beta}));
  Serve(Sync(cfg));
  ::testing::internal::CaptureStderr();
  grpc::Status status = Trigger();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.error_message(),
            "\"" + cfg + "/versions.yaml\" refused: it is the version file");
  EXPECT_EQ(Configs(), (Tree{{"versions.yaml", ""}}));
}

// A file that every run refuses by the same rule is reported on every run but is no difference: a
// set in place beside it is written by the first run and left as it is, to the inode, from the
// second on, its version file (which lists only what was written) reading back as it was written.
// A file whose write failed for a reason that passes is still tried by every run until it is in
// place.
TEST_F(ConfigSyncTest, AFileRefusedByRuleDoesNotMakeEveryRunWriteTheSet) {
  const std::string cfg = config_path_;
  const OperateConfigFile alpha = File("a.yaml", kIdA, "1", "alpha");
  const std::string recorded = Entry("a.yaml", kIdA, "\"1\"");
  std::string deep;  // short elements, but more of them than a path can hold
  while (deep.size() < PATH_MAX) deep += "deep/";
  const std::string long_name(NAME_MAX + 1, 'n');
  struct Case {
    std::string what;
    OperateConfigFile refused;
    std::string refusal;
  };
  const Case cases[] = {
      {"its path is the version file's", File("versions.yaml", kIdB, "1", "cloud: text"),
       "\"" + cfg + "/versions.yaml\" refused: it is the version file"},
      {"its name leaves the directory", File("dots", kIdB, "1", "x", "", "../dots.yaml"),
       "RealConfigName \"../dots.yaml\" refused: it has a \"..\" element"},
      {"its name is longer than a file name can be", File("long", kIdB, "1", "x", "", long_name),
       "RealConfigName \"" + long_name + "\" refused: it has an element longer than 255 bytes"},
      {"its path is longer than a path can be", File("deep", kIdB, "1", "x", deep, "d.yaml"),
       "\"" + config_files::TargetPath(cfg, deep, "d.yaml") +
           "\" refused: the path is longer than 4095 bytes"},
      {"a later file of the same name is refused", File("a.yaml", kIdB, "2", "x", "", "/abs.yaml"),
       "RealConfigName \"/abs.yaml\" refused: it is absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cfg);
    Plant(cfg, {{"versions.yaml", ""}});
    server_.Answer(Reply({alpha, c.refused}));
    auto sync = Sync(cfg);
    const std::string refusal = "update " + c.refused.filename() + " err: " + c.refusal + " \n";
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const std::map<std::string, ino_t> before = Inodes(cfg);
      std::string log = RunCron(*sync);
      EXPECT_TRUE(Logged(log, "INFO", refusal)) << log;
      EXPECT_EQ(Logged(log, "INFO", "config not change."), run > 1) << log;
      EXPECT_EQ(Configs(), (Tree{{"a.yaml", "alpha"}, {"versions.yaml", recorded}}));
      if (run > 1) {
        EXPECT_EQ(Inodes(cfg), before);
      }
    }
  }

  // A file whose directory is missing fails for as long as it is; the runs meanwhile write the set
  // again, and the first run that finds the directory puts the file in place.
  fs::remove_all(cfg);
  Plant(cfg, {{"versions.yaml", ""}});
  server_.Answer(Reply({alpha, File("b.yaml", kIdB, "1", "beta", "", "later/b.yaml")}));
  auto sync = Sync(cfg);
  const std::string failure =
      "update b.yaml err: open " + cfg + "/later: No such file or directory \n";
  for (int run = 1; run <= 2; ++run) {
    std::string log = RunCron(*sync);
    EXPECT_TRUE(Logged(log, "INFO", failure)) << log;
    EXPECT_FALSE(Logged(log, "INFO", "config not change.")) << log;
    EXPECT_EQ(Configs(), (Tree{{"a.yaml", "alpha"}, {"versions.yaml", recorded}}));
  }
  fs::create_directory(cfg + "/later");
  const Tree all = {{"a.yaml", "alpha"}, {"later", "<dir>"}, {"later/b.yaml", "beta"},
                    {"versions.yaml", recorded + Entry("b.yaml", kIdB, "\"1\"")}};
  std::string log = RunCron(*sync);
  EXPECT_FALSE(Logged(log, "INFO", "config not change.")) << log;
  EXPECT_EQ(Configs(), all);
  log = RunCron(*sync);
  EXPECT_TRUE(Logged(log, "INFO", "config not change.")) << log;
  EXPECT_EQ(Configs(), all);
}

// A fifo where the version file belongs holds no run, and with it the sync lock, until someone
// opens it for writing: it reads at once as an empty version file, and is never written.
TEST_F(ConfigSyncTest, AFifoAtTheVersionFileHoldsNoRun) {
  ASSERT_EQ(::mkfifo(version_.c_str(), 0600), 0) << std::strerror(errno);
  server_.Answer(Reply({File("a.yaml", kIdA, "1", "alpha")}));
  auto sync = Sync(config_path_);
  std::string log = testing_support::WithoutWaitingOn(version_, [&] { return RunCron(*sync); });
  EXPECT_TRUE(Logged(log, "INFO", "update version_file err: open " + version_ +
                                      ": No such device or address")) << log;
  EXPECT_TRUE(Logged(log, "INFO", "cron check and update config success.")) << log;
  EXPECT_EQ(ReadFile(config_path_ + "/a.yaml"), "alpha");
  struct stat info {};
  ASSERT_EQ(::lstat(version_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(ConfigSyncTest, UnreadableDeviceIdStopsBothWaysBeforeTheFetch) {
  fakes::HardwareStore::Get().Reset({});
  Plant(config_path_, {{"stray.txt", "x"}, {"versions.yaml", ""}});
  server_.Answer(Reply({File("a.yaml", kIdA, "2", "alpha")}));
  auto sync = Sync(config_path_);

  std::string log = RunCron(*sync);
  EXPECT_TRUE(Logged(log, "ERROR", "robot_id get fail:  invalid UUID (got 0 bytes)")) << log;

  Serve(sync);
  ::testing::internal::CaptureStderr();
  grpc::Status status = Trigger();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "invalid UUID (got 0 bytes)");
  EXPECT_FALSE(Logged(log, "INFO", "start update config")) << log;

  EXPECT_TRUE(server_.robot_ids().empty());
  EXPECT_EQ(Configs(), (Tree{{"stray.txt", "x"}, {"versions.yaml", ""}}));
}

TEST_F(ConfigSyncTest, RequestedUpdateCases) {
  Serve(Sync(config_path_));
  const std::string cfg = config_path_;
  const Tree before = {{"a.yaml", "edited here"},
                       {"stray.txt", "x"},
                       {"versions.yaml", Entry("a.yaml", kIdA, "\"2\"")}};
  struct Case {
    std::string what;
    GetConfigsByRobotIdResp reply;
    grpc::Status fetch_error;
    grpc::StatusCode code;
    std::string message;
    std::optional<Tree> after;  // nullopt: as before
    std::vector<std::string> lines;  // "LEVEL|message"
  };
  const Case cases[] = {
      {"an unchanged set is written all the same",
       Reply({File("a.yaml", kIdA, "2", "alpha")}), grpc::Status::OK, grpc::StatusCode::OK, "",
       Tree{{"a.yaml", "alpha"}, {"versions.yaml", Entry("a.yaml", kIdA, "\"2\"")}},
       {"INFO|start update config", "INFO|Deleting file: " + cfg + "/stray.txt\n",
        "INFO|update config success"}},
      {"a conflict fails the call and touches nothing",
       Reply({File("a.yaml", kIdA, "3", "alpha")}, /*conflict=*/true), grpc::Status::OK,
       grpc::StatusCode::UNKNOWN, "config conflict", std::nullopt,
       {"WARN|[TriggerConfigsUpdateConFlict] \n"}},
      {"a failed fetch fails the call with the server's status",
       Reply({}), grpc::Status(grpc::StatusCode::NOT_FOUND, "robot unknown"),
       grpc::StatusCode::NOT_FOUND, "robot unknown", std::nullopt,
       {"ERROR|[GetConfigsByRobotId] err: robot unknown \n"}},
      {"the first file that cannot be written ends the call",
       Reply({File("b.yaml", kIdB, "1", "beta"), File("c.yaml", kIdB, "1", "gamma", "", "../c.yaml"),
              File("d.yaml", kIdB, "1", "delta")}),
       grpc::Status::OK, grpc::StatusCode::UNKNOWN,
       "RealConfigName \"../c.yaml\" refused: it has a \"..\" element",
       Tree{{"a.yaml", "edited here"}, {"b.yaml", "beta"}, {"stray.txt", "x"},
            {"versions.yaml", Entry("a.yaml", kIdA, "\"2\"")}},
       {}},
      {"an id that does not convert fails at the version file, after the files",
       Reply({File("a.yaml", kShortId, "1", "alpha"), File("b.yaml", kIdB, "1", "beta")}),
       grpc::Status::OK, grpc::StatusCode::UNKNOWN, "invalid UUID (got 8 bytes)",
       Tree{{"a.yaml", "alpha"}, {"b.yaml", "beta"}, {"stray.txt", "x"},
            {"versions.yaml", Entry("a.yaml", kIdA, "\"2\"")}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_path_);
    Plant(config_path_, before);
    server_.Answer(c.reply);
    if (!c.fetch_error.ok()) server_.Fail(c.fetch_error);
    ::testing::internal::CaptureStderr();
    grpc::Status status = Trigger();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(Configs(), c.after.value_or(before));
    for (const std::string& line : c.lines) {
      size_t bar = line.find('|');
      EXPECT_TRUE(Logged(log, line.substr(0, bar), line.substr(bar + 1))) << line << "\n" << log;
    }
  }
  EXPECT_EQ(server_.robot_ids().front(), kDeviceBytes);

  grpc::ClientContext context;
  utils::ServiceVersion version;
  grpc::Status status = client_->GetVersion(&context, google::protobuf::Empty(), &version);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method GetVersion not implemented");
}

// Names come from the server: none may place a file outside the directory, and a refused one is
// reported on every run until the server mends it.
TEST_F(ConfigSyncTest, ServerNamesThatWouldLeaveTheDirectoryAreRefused) {
  Plant(config_path_, {{"versions.yaml", ""}});
  const std::string nul_name("a\0b.yaml", 8);
  server_.Answer(Reply({
      File("absolute", kIdA, "1", "x", "", "/tmp/absolute.yaml"),
      File("dots", kIdA, "1", "x", "", "sub/../../dots.yaml"),
      File("service-dots", kIdA, "1", "x", "..", "up.yaml"),
      File("service-absolute", kIdA, "1", "x", "/tmp", "up.yaml"),
      File("empty", kIdA, "1", "x", "", ""),
      File("dot", kIdA, "1", "x", "svc", "./"),
      File("nul", kIdA, "1", "x", "", nul_name),
      File("good", kIdB, "1", "fine", "", "good.yaml"),
  }));
  auto sync = Sync(config_path_);
  const std::vector<std::string> refusals = {
      "update absolute err: RealConfigName \"/tmp/absolute.yaml\" refused: it is absolute \n",
      "update dots err: RealConfigName \"sub/../../dots.yaml\" refused: it has a \"..\" element \n",
      "update service-dots err: ServiceName \"..\" refused: it has a \"..\" element \n",
      "update service-absolute err: ServiceName \"/tmp\" refused: it is absolute \n",
      "update empty err: RealConfigName \"\" refused: it is empty \n",
      "update dot err: RealConfigName \"./\" refused: it is empty \n",
      "update nul err: RealConfigName \"a\\x00b.yaml\" refused: it holds a NUL byte \n",
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string log = RunCron(*sync);
    for (const std::string& line : refusals) EXPECT_TRUE(Logged(log, "INFO", line)) << line << "\n" << log;
    EXPECT_EQ(Configs(), (Tree{{"good.yaml", "fine"}, {"versions.yaml", Entry("good", kIdB, "\"1\"")}}));
  }
  EXPECT_FALSE(fs::exists("/tmp/absolute.yaml"));
  EXPECT_FALSE(fs::exists("/tmp/up.yaml"));
  EXPECT_EQ(TreeOf(dir_.path()).count("dots.yaml"), 0u);
  EXPECT_EQ(TreeOf(dir_.path()).count("up.yaml"), 0u);
}

TEST_F(ConfigSyncTest, PlantedLinksAreNeverFollowed) {
  const std::string outside = dir_.File("outside");
  Plant(dir_.path(), {{"outside/precious.txt", "keep me"}});
  const Tree outside_tree = TreeOf(outside);
  auto sync = Sync(config_path_);
  Serve(sync);
  struct Case {
    std::string what;
    Tree before;
    GetConfigsByRobotIdResp reply;
    std::string error;  // of the requested update; "" for success
    Tree after;
  };
  const Case cases[] = {
      {"a ServiceName directory that is a link",
       {{"svc", "-> " + outside}, {"versions.yaml", ""}},
       Reply({File("b.yaml", kIdB, "1", "beta", "svc")}),
       "open " + config_path_ + "/svc: refusing to follow a symbolic link",
       {{"svc", "-> " + outside}, {"versions.yaml", ""}}},
      {"a directory inside RealConfigName that is a link",
       {{"sub", "-> " + outside}, {"versions.yaml", ""}},
       Reply({File("b.yaml", kIdB, "1", "beta", "", "sub/precious.txt")}),
       "open " + config_path_ + "/sub: refusing to follow a symbolic link",
       {{"sub", "-> " + outside}, {"versions.yaml", ""}}},
      {"a link at the file's own name is replaced by the file",
       {{"a.yaml", "-> " + outside + "/precious.txt"}, {"versions.yaml", ""}},
       Reply({File("a.yaml", kIdA, "1", "alpha")}), "",
       {{"a.yaml", "alpha"}, {"versions.yaml", Entry("a.yaml", kIdA, "\"1\"")}}},
      {"links met by the deletion walk are removed themselves",
       {{"dirlink", "-> " + outside}, {"filelink", "-> " + outside + "/precious.txt"},
        {"versions.yaml", ""}},
       Reply({}), "", {{"versions.yaml", "{}\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_path_);
    Plant(config_path_, c.before);
    server_.Answer(c.reply);
    ::testing::internal::CaptureStderr();
    grpc::Status status = Trigger();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.error_message(), c.error);
    EXPECT_EQ(Configs(), c.after);
    EXPECT_EQ(TreeOf(outside), outside_tree);
  }

  // The scheduled job reports the refusal, leaves the file out of the version file and removes
  // the link, so the next run writes the file into a real directory.
  fs::remove_all(config_path_);
  Plant(config_path_, {{"svc", "-> " + outside}, {"versions.yaml", ""}});
  server_.Answer(Reply({File("b.yaml", kIdB, "1", "beta", "svc")}));
  std::string log = RunCron(*sync);
  EXPECT_TRUE(Logged(log, "INFO", "update b.yaml err: open " + config_path_ +
                                      "/svc: refusing to follow a symbolic link \n")) << log;
  EXPECT_TRUE(Logged(log, "INFO", "Deleting file: " + config_path_ + "/svc\n")) << log;
  EXPECT_EQ(Configs(), (Tree{{"versions.yaml", "{}\n"}}));
  RunCron(*sync);
  EXPECT_EQ(Configs(), (Tree{{"svc", "<dir>"}, {"svc/b.yaml", "beta"},
                             {"versions.yaml", Entry("b.yaml", kIdB, "\"1\"")}}));
  EXPECT_EQ(TreeOf(outside), outside_tree);
}

// However deep the tree (as deep as a path can be, some 2,000 levels, which a ServiceName may
// reach), the walks hold a few descriptors, not one per level: with 24 descriptors left to the
// process, a run removes the file that left the set at the bottom and the strays on the way, keeps
// the file of the set half-way down, removes a link down there without following it, and the
// second walk removes the directory the first emptied.
TEST_F(ConfigSyncTest, TheDeletionWalksReachAnyDepthWithinAFewDescriptors) {
  const std::string outside = dir_.File("outside");
  Plant(dir_.path(), {{"outside/precious.txt", "keep me"}});
  const size_t levels = (PATH_MAX - config_path_.size() - 32) / 2;
  ASSERT_GT(levels, 1500u);
  const auto down = [](size_t depth) {
    std::string path = "d";
    for (size_t i = 1; i < depth; ++i) path += "/d";
    return path;
  };
  const std::string bottom = config_path_ + "/" + down(levels);
  const std::string half_way = down(levels / 2);
  const std::string link = config_path_ + "/" + down(levels * 3 / 4) + "/link";
  // Made a level at a time: std::filesystem gives up on paths this long.
  {
    support::UniqueFd at(::open(config_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < levels && at.valid(); ++i) {
      ::mkdirat(at.get(), "d", 0755);
      at = support::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at.valid()) << std::strerror(errno);
  }
  Plant(config_path_, {{"versions.yaml", ""}});
  std::ofstream(bottom + "/gone.yaml") << "left the set";
  std::ofstream(config_path_ + "/" + down(levels - 1) + "/stray.txt") << "x";
  fs::create_directory_symlink(outside, link);
  server_.Answer(Reply({File("kept.yaml", kIdA, "1", "kept", half_way)}));
  auto sync = Sync(config_path_);

  std::string log;
  {
    testing_support::FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    for (int i = 0; i < 24; ++i) table.FreeOne();
    log = RunCron(*sync);
  }
  EXPECT_EQ(log.find("err"), std::string::npos) << log.substr(0, 2000);
  for (const std::string& removed :
       {"Deleting file: " + bottom + "/gone.yaml\n", "Deleting file: " + link + "\n",
        "Deleting file: " + config_path_ + "/" + down(levels - 1) + "/stray.txt\n",
        "Deleting empty fileDir: " + bottom + "\n"}) {
    EXPECT_TRUE(Logged(log, "INFO", removed)) << removed.substr(removed.size() - 40);
  }
  EXPECT_EQ(ReadFile(config_path_ + "/" + half_way + "/kept.yaml"), "kept");
  EXPECT_FALSE(fs::exists(bottom));
  EXPECT_TRUE(fs::is_directory(fs::path(bottom).parent_path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(TreeOf(outside), (Tree{{"precious.txt", "keep me"}}));
}

// A directory that the walk has let go while it is deeper down, and opens again by name from the
// root when it comes back to it, moved out of the configuration directory meanwhile and another put
// in its place: the walk ends with an error that names it, and removes nothing from the moved
// directory, outside now.
TEST_F(ConfigSyncTest, ADirectorySwappedWhileTheWalkIsBelowItEndsTheWalk) {
  const std::string swapped = config_path_ + "/a/b";
  std::string bottom = swapped;
  for (int i = 0; i < 20; ++i) bottom += "/c";
  fs::create_directories(bottom);
  std::ofstream(bottom + "/gone.txt") << "x";
  std::ofstream(swapped + "/z.txt") << "outside once moved";
  const std::string moved = dir_.File("moved");
  const fs::path bottom_opened = fs::canonical(bottom);

  // The walk logs into a full pipe: its first line, the removal at the bottom, waits there until
  // the directory has been swapped.
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  ::fcntl(log_pipe[1], F_SETPIPE_SZ, 4096);
  ::fcntl(log_pipe[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, '.');
  while (::write(log_pipe[1], filler.data(), filler.size()) > 0) {}
  while (::write(log_pipe[1], ".", 1) > 0) {}
  ::fcntl(log_pipe[1], F_SETFL, 0);
  const int saved_stderr = ::dup(2);
  ::dup2(log_pipe[1], 2);

  std::atomic<bool> done{false};
  support::Status walked;
  std::thread walk([&] {
    walked = config_files::DeleteUnmatchedFiles(config_path_, dir_.File("versions.yaml"), {});
    done = true;
  });
  // Down there once it holds the bottom directory open: past its first line it cannot go.
  bool down_there = false;
  while (!down_there && !done) {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(fd.path(), error) == bottom_opened) down_there = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (down_there) {
    fs::rename(swapped, moved);
    fs::create_directory(swapped);
  }
  std::string log;
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(log_pipe[0], buffer, sizeof buffer)) > 0;) log.append(buffer, n);
  });
  walk.join();
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(log_pipe[1]);
  drain.join();
  ::close(log_pipe[0]);

  ASSERT_TRUE(down_there) << walked.message();
  EXPECT_EQ(walked.message(),
            "open " + swapped + ": another directory took its place during the walk");
  EXPECT_EQ(ReadFile(moved + "/z.txt"), "outside once moved");
  EXPECT_EQ(log.find("z.txt"), std::string::npos)
      << log.substr(std::min(log.size(), log.find_first_not_of('.')));
}

TEST_F(ConfigSyncTest, FilesAreReplacedWholeNeverRewrittenInPlace) {
  mode_t old_mask = ::umask(022);
  Plant(config_path_, {{"a.yaml", "old content"}, {"versions.yaml", "{}\n"}});
  fs::permissions(config_path_ + "/a.yaml", fs::perms(0640));
  // Readers that opened the old files keep seeing them whole.
  fs::create_hard_link(config_path_ + "/a.yaml", dir_.File("a.held"));
  fs::create_hard_link(version_, dir_.File("versions.held"));
  server_.Answer(Reply({File("a.yaml", kIdA, "1", "new content"), File("b.yaml", kIdB, "1", "b")}));
  auto sync = Sync(config_path_);
  Serve(sync);
  EXPECT_TRUE(Trigger().ok());
  ::umask(old_mask);

  EXPECT_EQ(ReadFile(dir_.File("a.held")), "old content");
  EXPECT_EQ(ReadFile(dir_.File("versions.held")), "{}\n");
  // No temporary is left behind; a replaced file keeps its access rights, and a new one gets 0666
  // less the creation mask.
  EXPECT_EQ(Configs(), (Tree{{"a.yaml", "new content"},
                             {"b.yaml", "b"},
                             {"versions.yaml", Entry("a.yaml", kIdA, "\"1\"") + Entry("b.yaml", kIdB, "\"1\"")}}));
  for (const auto& [path, mode] : {std::pair{config_path_ + "/a.yaml", 0640u},
                                   std::pair{config_path_ + "/b.yaml", 0644u}, std::pair{version_, 0644u}}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
  }
}

// Names and versions that YAML would read otherwise written plain (a document marker, a carriage
// return at the end) are kept in the version file as they are: the next run reads the file, finds
// the set unchanged, and a later change is still written.
TEST_F(ConfigSyncTest, NamesAndVersionsThatYamlReadsOtherwiseStillSync) {
  const struct {
    std::string what;
    std::vector<OperateConfigFile> files;
    bool unchanged;  // "config not change." expected
  } steps[] = {
      {"first run", {File("--- notes.yaml", kIdA, "1", "n"), File("a.yaml", kIdB, "1.0.3\r", "alpha")},
       false},
      {"same set", {File("--- notes.yaml", kIdA, "1", "n"), File("a.yaml", kIdB, "1.0.3\r", "alpha")},
       true},
      {"a.yaml changes", {File("--- notes.yaml", kIdA, "1", "n"), File("a.yaml", kIdB, "2\r", "beta")},
       false},
  };
  Plant(config_path_, {{"versions.yaml", ""}});
  auto sync = Sync(config_path_);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    server_.Answer(Reply(step.files));
    std::string log = RunCron(*sync);
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(Logged(log, "INFO", "config not change."), step.unchanged) << log;
    Tree files = Configs();
    files.erase("versions.yaml");
    EXPECT_EQ(files, (Tree{{"--- notes.yaml", "n"}, {"a.yaml", step.files[1].filecontent()}}));
  }
}

// A version file outside the directory, or named through another spelling of it, is never taken
// for a stray file, nor are the links it is reached through.
TEST_F(ConfigSyncTest, VersionFileIsKeptWhateverItsSpelling) {
  const std::string spellings[] = {config_path_ + "//versions.yaml",
                                   config_path_ + "/./versions.yaml",
                                   config_path_ + "/../configs/versions.yaml",
                                   fs::path(version_).lexically_relative(fs::current_path()).string()};
  const std::string entry = Entry("a.yaml", kIdA, "\"1\"");
  const struct {
    std::string what;
    Tree before;  // below the configuration directory
    Tree after;
  } layouts[] = {
      {"a file", {{"versions.yaml", ""}}, {{"a.yaml", "alpha"}, {"versions.yaml", entry}}},
      {"a link to a file outside", {{"versions.yaml", "-> ../store/versions.yaml"}},
       {{"a.yaml", "alpha"}, {"versions.yaml", "-> ../store/versions.yaml"}}},
      {"a chain of links below", {{"versions.yaml", "-> .state/current"},
                                  {".state/current", "-> v1.yaml"}, {".state/v1.yaml", ""}},
       {{".state", "<dir>"}, {".state/current", "-> v1.yaml"}, {".state/v1.yaml", entry},
        {"a.yaml", "alpha"}, {"versions.yaml", "-> .state/current"}}},
  };
  for (const auto& layout : layouts) {
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(layout.what + ", " + spelling);
      fs::remove_all(config_path_);
      fs::remove_all(dir_.File("store"));
      Plant(config_path_, layout.before);
      Plant(dir_.path(), {{"store/versions.yaml", ""}});
      server_.Answer(Reply({File("a.yaml", kIdA, "1", "alpha")}));
      ConfigSync sync(stub_, config_path_, spelling);
      RunCron(sync);
      RunCron(sync);
      EXPECT_EQ(Configs(), layout.after);
    }
  }
}

// A version file that the administrator keeps elsewhere and links into place stays linked: the
// sync writes the file the links lead to, reads it back on the next run, and the walk keeps every
// link on the way and, when it lies below the configuration directory, the file itself.
TEST_F(ConfigSyncTest, VersionFileBehindALinkStaysLinked) {
  const std::string entry = Entry("a.yaml", kIdA, "\"1\"");
  const struct {
    std::string what;
    std::string version_file;  // in the configuration directory
    Tree before;               // below the configuration directory
    Tree after;
    std::string stored;  // in a store outside the directory
  } cases[] = {
      {"outside the directory", "versions.yaml", {{"versions.yaml", "-> ../store/versions.yaml"}},
       {{"a.yaml", "alpha"}, {"versions.yaml", "-> ../store/versions.yaml"}}, entry},
      {"below the directory", "versions.yaml",
       {{".state/versions.yaml", ""}, {"versions.yaml", "-> .state/versions.yaml"}},
       {{".state", "<dir>"}, {".state/versions.yaml", entry}, {"a.yaml", "alpha"},
        {"versions.yaml", "-> .state/versions.yaml"}},
       ""},
      {"a chain of links below the directory", "versions.yaml",
       {{"versions.yaml", "-> .state/current"}, {".state/current", "-> v1.yaml"},
        {".state/v1.yaml", ""}},
       {{".state", "<dir>"}, {".state/current", "-> v1.yaml"}, {".state/v1.yaml", entry},
        {"a.yaml", "alpha"}, {"versions.yaml", "-> .state/current"}},
       ""},
      {"a linked directory on the way", "state/versions.yaml",
       {{"state", "-> .state"}, {".state/versions.yaml", ""}},
       {{".state", "<dir>"}, {".state/versions.yaml", entry}, {"a.yaml", "alpha"},
        {"state", "-> .state"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_path_);
    fs::remove_all(dir_.File("store"));
    Plant(config_path_, c.before);
    Plant(dir_.path(), {{"store/versions.yaml", ""}});
    server_.Answer(Reply({File("a.yaml", kIdA, "1", "alpha")}));
    ConfigSync sync(stub_, config_path_, config_path_ + "/" + c.version_file);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      std::string log = RunCron(sync);
      EXPECT_TRUE(Logged(log, "INFO", "cron check and update config success.")) << log;
      EXPECT_EQ(Logged(log, "INFO", "config not change."), run > 1) << log;
      EXPECT_EQ(log.find("Deleting"), std::string::npos) << log;
      EXPECT_EQ(Configs(), c.after);
    }
    EXPECT_EQ(ReadFile(dir_.File("store/versions.yaml")), c.stored);
  }
}

// A directory named relative to the working directory, "." included, keeps what each run writes.
TEST_F(ConfigSyncTest, RelativeConfigurationDirectoriesKeepWhatTheyWrite) {
  const fs::path before = fs::current_path();
  const struct {
    std::string work_dir;
    std::string config_path;
    std::string version_file;
  } cases[] = {
      {config_path_, ".", "versions.yaml"},
      {config_path_, "./", "./versions.yaml"},
      {dir_.File(""), "configs", "configs/versions.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_path);
    fs::remove_all(config_path_);
    Plant(config_path_, {{"versions.yaml", ""}, {"stray.txt", "x"}});
    fs::current_path(c.work_dir);
    server_.Answer(Reply({File("a.yaml", kIdA, "1", "alpha")}));
    ConfigSync sync(stub_, c.config_path, c.version_file);
    RunCron(sync);
    RunCron(sync);
    fs::current_path(before);
    EXPECT_EQ(Configs(), (Tree{{"a.yaml", "alpha"}, {"versions.yaml", Entry("a.yaml", kIdA, "\"1\"")}}));
  }
}

TEST_F(ConfigSyncTest, ConfigurationDirectoryThatWouldBeTheWholeSystemIsRefused) {
  fs::create_directory_symlink("/", dir_.File("root-link"));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "ConfigManage.ConfigPath is empty: no configuration directory to sync"},
      {"/", "ConfigManage.ConfigPath \"/\" is the file-system root, not a configuration directory"},
      {"//", "ConfigManage.ConfigPath \"//\" is the file-system root, not a configuration directory"},
      {"/./", "ConfigManage.ConfigPath \"/./\" is the file-system root, not a configuration directory"},
      {dir_.File("root-link"), "ConfigManage.ConfigPath \"" + dir_.File("root-link") +
                                   "\" resolves to the file-system root, not a configuration "
                                   "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ConfigSync sync(stub_, c.path, dir_.File("versions.yaml"));
    ::testing::internal::CaptureStderr();
    support::Status status = sync.CheckDirAndCreate();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.message(), c.error);
    EXPECT_FALSE(fs::exists(dir_.File("versions.yaml")));
  }
}

TEST_F(ConfigSyncTest, StartUpChecksWhatExistsAndRetriesTheDirectoryWithAPause) {
  // Existing directory and version file.
  Plant(config_path_, {{"versions.yaml", "{}\n"}});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Sync(config_path_)->CheckDirAndCreate().ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Logged(log, "INFO", "configDir exist")) << log;
  EXPECT_TRUE(Logged(log, "INFO", "versionFile exist")) << log;
  EXPECT_EQ(ReadFile(version_), "{}\n");

  // A version file that cannot be created is only logged.
  ConfigSync no_version(stub_, config_path_, dir_.File("missing/versions.yaml"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(no_version.CheckDirAndCreate().ok());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Logged(log, "INFO", "create versionFile fail:  open " + dir_.File("missing/versions.yaml") +
                                      ": No such file or directory")) << log;

  // A directory below a dangling link cannot be made until the link's target appears.
  fs::create_directory_symlink(dir_.File("target"), dir_.File("dangling"));
  const std::string below = dir_.File("dangling/configs");
  ConfigSyncOptions options;
  options.create_retry_pause = std::chrono::milliseconds(100);
  ConfigSync retrying(stub_, below, below + "/versions.yaml", options);
  ::testing::internal::CaptureStderr();
  std::thread mend([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    fs::create_directory(dir_.File("target"));
  });
  EXPECT_TRUE(retrying.CheckDirAndCreate().ok());
  mend.join();
  log = ::testing::internal::GetCapturedStderr();
  int failures = CountOf(log, "[INFO] create configDir fail:  mkdir " + dir_.File("dangling") + ": File exists ");
  EXPECT_GE(failures, 2) << log;
  EXPECT_LE(failures, 20) << log;  // paused between attempts, not spinning
  EXPECT_TRUE(Logged(log, "INFO", "configDir create success")) << log;
  EXPECT_EQ(ReadFile(below + "/versions.yaml"), "");
}

// A run killed while it replaced a version file kept outside the configuration directory leaves
// the new content's temporary beside it, where no deletion walk looks: start-up removes it, and
// nothing else there.
TEST_F(ConfigSyncTest, StartUpRemovesWhatKilledVersionFileWritesLeftBesideIt) {
  const std::string state = dir_.File("state");
  const std::string temporary = ".replace-0123456789abcdef.tmp";
  const Tree others = {{".replace-0123456789abcdef.tmp.keep", "x"}, {"other.txt", "x"}};
  const struct {
    std::string what;
    Tree before;  // besides the temporary and the others
    std::string version_file;
  } cases[] = {
      {"an existing version file", {{"versions.yaml", "{}\n"}}, "{}\n"},
      {"a version file that never got its first content", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state);
    Plant(state, c.before);
    Plant(state, others);
    Plant(state, {{temporary, Entry("a.yaml", kIdA, "\"1\"")}});
    ConfigSync sync(stub_, config_path_, state + "/versions.yaml");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(sync.CheckDirAndCreate().ok());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged(log, "INFO", "Deleting file: " + state + "/" + temporary + "\n")) << log;
    Tree after = others;
    after["versions.yaml"] = c.version_file;
    EXPECT_EQ(TreeOf(state), after);
  }
}

TEST_F(ConfigSyncTest, ScheduledFetchGivesUpOnAServerThatNeverAnswers) {
  Plant(config_path_, {{"versions.yaml", ""}});
  server_.Hold();
  ConfigSyncOptions options;
  options.scheduled_fetch_timeout = std::chrono::milliseconds(300);
  auto sync = Sync(config_path_, options);
  auto started = std::chrono::steady_clock::now();
  std::string log = RunCron(*sync);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(Logged(log, "ERROR", "[GetConfigsByRobotId] err: context deadline exceeded \n")) << log;
}

TEST_F(ConfigSyncTest, RunsNeverOverlapAndScheduledRunsDoNotQueue) {
  Plant(config_path_, {{"versions.yaml", ""}});
  server_.Answer(Reply({File("a.yaml", kIdA, "1", "alpha")}));
  server_.Hold();
  auto sync = Sync(config_path_);
  Serve(sync);
  std::thread scheduled([&] { sync->NewCronCompare(root_); });
  ASSERT_TRUE(server_.WaitForHeld(1));

  // Another scheduled run while one is busy is skipped at once.
  std::string log = RunCron(*sync);
  EXPECT_TRUE(Logged(log, "INFO", "cron check skipped: a configuration sync is still running")) << log;
  EXPECT_FALSE(Logged(log, "INFO", "cron check and update config...")) << log;

  // A requested update whose call ends while it waits gives up (the client's own deadline or the
  // handler's answer to it may come first). The client's status cannot tell a handler that gave
  // up from one that goes on waiting and runs once the lock is free: the log can.
  ::testing::internal::CaptureStderr();
  grpc::Status expired = Trigger(std::chrono::milliseconds(300));
  EXPECT_TRUE(expired.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
              expired.error_message() == "context deadline exceeded")
      << expired.error_code() << " " << expired.error_message();

  // A requested update waits for the run in progress, then runs.
  grpc::Status requested;
  std::thread caller([&] { requested = Trigger(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_.robot_ids().size(), 1u);
  server_.Release();
  scheduled.join();
  caller.join();
  host_->Shutdown();  // waits for every handler, the expired call's too
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "[INFO] start update config "), 1) << log;
  EXPECT_FALSE(Logged(log, "ERROR", "[GetConfigsByRobotId] err: context deadline exceeded \n"))
      << log;
  EXPECT_TRUE(requested.ok()) << requested.error_message();
  EXPECT_EQ(server_.robot_ids().size(), 2u);
  EXPECT_EQ(Configs(), (Tree{{"a.yaml", "alpha"}, {"versions.yaml", Entry("a.yaml", kIdA, "\"1\"")}}));
}

}  // namespace
}  // namespace sysservd
