#include "daemon/services/data_sync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/robot_data_sync.grpc.pb.h"
#include "daemon/services/hardware_snapshot.h"
#include "fakes/hardware_store.h"
#include "fakes/local_peer.h"
#include "fakes/robot_api_server.h"
#include "rpc/grpc_host.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/raw_http2_client.h"
#include "support/test_files.h"
#include "support/uuid.h"
#include "support/without_waiting.h"

namespace sysservd {
namespace {

using testing_support::Http2Frame;

using support::Status;
using testing_support::ReadFile;

// The board's own id as the library reports it (upper-case digits), and its bytes.
constexpr char kBoardHex[] = "0123456789ABCDEF0123456789ABCDEF";
const std::string kBoardBytes("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
constexpr char kBoardText[] = "01234567-89ab-cdef-0123-456789abcdef";
// The device id the cloud assigns, and how the identity store holds it.
constexpr char kDeviceText[] = "8f3c2a10-5b7e-4d21-9a6f-0c1d2e3f4a5b";
constexpr char kDeviceHex[] = "8f3c2a105b7e4d219a6f0c1d2e3f4a5b";
const std::string kZeroBytes(16, '\0');

std::string Bytes(const char* canonical) {
  return std::string(support::Uuid::Parse(canonical)->raw());
}

mode_t ModeOf(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// 0 when there is no such file.
ino_t InodeOf(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

std::vector<std::string> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` on a thread of its own in a mount namespace of its own, so that what it mounts is
// seen by nobody else and goes away with it. Gives the reason when no such namespace can be made
// here (it takes root); none when `body` ran.
std::optional<std::string> InOwnMountNamespace(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("mount: ") + std::strerror(errno);
    } else {
      body();
    }
  }).join();
  return refused;
}

// Runs `body` on a thread of its own that the file system takes for an unprivileged user (nobody)
// when the process is root: rights on files are checked for that thread as for anyone else.
void WithoutFileRights(const std::function<void()>& body) {
  std::thread([&] {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    body();
  }).join();
}

// Links dir/chain/1 to dir/store/env and each further dir/chain/<k>, up to `links`, to the one
// before: a link to dir/chain/<links> leads through `links` more.
void MakeChain(const testing_support::TempDir& dir, int links) {
  std::filesystem::create_directories(dir.File("chain"));
  for (int k = 1; k <= links; ++k) {
    std::filesystem::create_symlink(k == 1 ? "../store/env" : std::to_string(k - 1),
                                    dir.File("chain/" + std::to_string(k)));
  }
}

// Binds `source` over `target`, read-only when asked; false when it could not.
bool Bind(const std::string& source, const std::string& target, bool read_only = false) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      (read_only &&
       ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
    ADD_FAILURE() << "cannot bind " << source << " over " << target << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

// HPACK's integer: `value` in the low `bits` bits of a first byte that holds `flags` above them,
// and in further bytes when it does not fit.
void AppendHpackInteger(std::string& out, uint8_t flags, int bits, size_t value) {
  const size_t fits = (size_t{1} << bits) - 1;
  if (value < fits) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | fits));
  for (value -= fits; value >= 0x80; value >>= 7) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
  }
  out.push_back(static_cast<char>(value));
}

// A header block of literal fields without indexing, each with a new name, none Huffman-coded: the
// bytes of every name and value go on the wire as they are.
std::string LiteralHeaderBlock(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block.push_back('\0');
    AppendHpackInteger(block, 0, 7, name.size());
    block += name;
    AppendHpackInteger(block, 0, 7, value.size());
    block += value;
  }
  return block;
}

// A TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int ConnectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service on a local gRPC server, with the fake robot API server and the stand-in board
// library behind it, and the device-environment file in a private directory.
class SyncDataServerTest : public ::testing::Test {
 protected:
  // One server of the service writing the device-environment file at `env_path`.
  struct Served {
    rpc::GrpcServerHost host;
    std::unique_ptr<robot_data_sync::DataSyncService::Stub> client;
  };
  std::unique_ptr<Served> Serve(const std::string& env_path) {
    std::shared_ptr<robot_api_server::RobotApiServer::StubInterface> api =
        robot_api_server::RobotApiServer::NewStub(peer_.Channel());
    auto served = std::make_unique<Served>();
    robot_data_sync::RegisterDataSyncServiceServer(
        served->host, std::make_shared<SyncDataServer>(api, env_path));
    if (!served->host.Start("127.0.0.1:0").ok()) return nullptr;
    served->client = robot_data_sync::DataSyncService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(served->host.port()), grpc::InsecureChannelCredentials()));
    return served;
  }

  void SetUp() override {
    store_.Reset({{"hw_uuid", kBoardHex}, {"board_type_code", "1"}});
    served_ = Serve(env_path_);
    ASSERT_NE(served_, nullptr);
    client_ = served_->client.get();
  }

  grpc::Status Activate() {
    grpc::ClientContext context;
    google::protobuf::Empty response;
    return client_->Activate(&context, google::protobuf::Empty(), &response);
  }
  grpc::Status MigrateEnv(int status, robot_data_sync::DataSyncService::Stub* client = nullptr) {
    grpc::ClientContext context;
    robot_data_sync::MigrateEnvReq request;
    request.set_envstatus(static_cast<device_info::RobotStatusEnum>(status));
    google::protobuf::Empty response;
    return (client != nullptr ? client : client_)->MigrateEnv(&context, request, &response);
  }
  grpc::Status GetHardwareInfo(robot_data_sync::SyncData* response) {
    grpc::ClientContext context;
    return client_->GetHardwareInfo(&context, google::protobuf::Empty(), response);
  }

  static robot_api_server::GetBoardInfoResp ReplyWithDevice(const std::string& bytes) {
    robot_api_server::GetBoardInfoResp reply;
    reply.mutable_deviceid()->set_uuid(bytes);
    return reply;
  }

  const fakes::HardwareStore& store_ = fakes::HardwareStore::Get();
  testing_support::TempDir dir_;
  std::string env_path_ = dir_.File("device-env");
  fakes::FakeRobotApiServer api_server_;
  fakes::LocalPeer peer_{&api_server_};
  std::unique_ptr<Served> served_;
  robot_data_sync::DataSyncService::Stub* client_ = nullptr;  // of served_
};

TEST_F(SyncDataServerTest, MigrateEnvStoresTheStatusAndWritesItsNameAlone) {
  struct Case {
    int status;
    const char* name;
  };
  const Case cases[] = {{2, "TESTING"}, {3, "QA"}, {6, "STAGING0"}, {7, "STAGING1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(env_path_);
    ::testing::internal::CaptureStderr();
    grpc::Status status = MigrateEnv(c.status);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << status.error_message();

    EXPECT_EQ(store_.Value("robot_status_code"), std::to_string(c.status));
    EXPECT_EQ(ReadFile(env_path_), c.name);  // exactly the name, no line break
    EXPECT_EQ(ModeOf(env_path_), 0644u);
    EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"device-env"});
    EXPECT_NE(log.find("[INFO] slaver data sync"), std::string::npos) << log;
    EXPECT_NE(log.find("write env status to eeprom success, 1 to " + std::to_string(c.status)),
              std::string::npos) << log;
    EXPECT_NE(log.find(std::string("env文件写入内容: ") + c.name + "\n"), std::string::npos) << log;
  }
}

TEST_F(SyncDataServerTest, MigrateEnvReplacesAnExistingFileWholeAndKeepsItsMode) {
  dir_.Write("device-env", "STAGING1");
  ASSERT_EQ(chmod(env_path_.c_str(), 0600), 0);
  ASSERT_TRUE(MigrateEnv(3).ok());
  EXPECT_EQ(ReadFile(env_path_), "QA");
  EXPECT_EQ(ModeOf(env_path_), 0600u);
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"device-env"});
}

TEST_F(SyncDataServerTest, MigrateEnvFailures) {
  struct Case {
    const char* name;
    int status;
    bool store_refuses;
    bool directory_missing;
    grpc::StatusCode code;
    std::string error;
    std::optional<std::string> stored;  // robot_status_code afterwards
    std::vector<std::string> logged;
  };
  const std::string missing = dir_.File("absent/device-env");
  const std::string no_dir = "open " + missing + ": No such file or directory";
  const Case cases[] = {
      {"status without a name is stored, file untouched", 5, false, false,
       grpc::StatusCode::UNKNOWN, "envStatus is not valid", "5",
       {"[ERROR] write device env error: envStatus is not valid"}},
      {"unknown status", 0, false, false, grpc::StatusCode::UNKNOWN, "envStatus is not valid", "0",
       {"write device env error: envStatus is not valid"}},
      {"status above 16 bits is refused before writing", 65536, false, false,
       grpc::StatusCode::UNKNOWN, "envStatus 65536 is out of range", "2",
       {"[ERROR] write env status to eeprom error: envStatus 65536 is out of range"}},
      {"negative status is refused before writing", -1, false, false, grpc::StatusCode::UNKNOWN,
       "envStatus -1 is out of range", "2",
       {"write env status to eeprom error: envStatus -1 is out of range"}},
      {"identity store refuses", 3, true, false, grpc::StatusCode::UNKNOWN,
       "write env status to eeprom fail", "2", {"[ERROR] write env status to eeprom fail"}},
      {"file cannot be opened", 3, false, true, grpc::StatusCode::UNKNOWN, no_dir, "3",
       {"[ERROR] 打开文件时出错: " + no_dir + "\n", "[ERROR] write device env error: " + no_dir}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> entries = {
        {"hw_uuid", kBoardHex}, {"board_type_code", "1"}, {"robot_status_code", "2"}};
    if (c.store_refuses) entries["write_fails"] = "1";
    store_.Reset(entries);
    dir_.Write("device-env", "QA");
    std::unique_ptr<Served> elsewhere;
    if (c.directory_missing) {
      elsewhere = Serve(missing);
      ASSERT_NE(elsewhere, nullptr);
    }

    ::testing::internal::CaptureStderr();
    grpc::Status status = MigrateEnv(c.status, elsewhere ? elsewhere->client.get() : nullptr);
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.error);
    EXPECT_EQ(store_.Value("robot_status_code"), c.stored);
    EXPECT_EQ(ReadFile(env_path_), "QA");
    EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"device-env"});
    for (const std::string& line : c.logged) {
      EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
    }
  }
}

TEST_F(SyncDataServerTest, MigrateEnvThatCannotReplaceTheFileLeavesNoTemporaryFile) {
  // A directory where the file should be: refused before anything is written beside it.
  const std::string taken = dir_.File("taken");
  std::filesystem::create_directory(taken);
  std::unique_ptr<Served> served = Serve(taken);
  ASSERT_NE(served, nullptr);

  ::testing::internal::CaptureStderr();
  grpc::Status status = MigrateEnv(3, served->client.get());
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "open " + taken + ": Is a directory");
  EXPECT_NE(log.find("[ERROR] 打开文件时出错: " + status.error_message() + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] write device env error: " + status.error_message()),
            std::string::npos) << log;
  EXPECT_EQ(store_.Value("robot_status_code"), "3");
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_empty(taken));
}

// On a robot whose root is read-only, the administrator keeps the file on writable storage and
// links or mounts it into place. The name goes into that file, and the link or mount stays.
TEST(WriteDeviceEnvTest, WritesTheFileAnAdministratorPutInPlace) {
  enum class Setup { kLink, kLinkIntoAClosedDirectory, kMount, kMountInAReadOnlyDirectory };
  // A sticky directory that everyone may write (another user's, where root can make it so), with
  // the link or the file in it: ours, or the directory owner's.
  enum class Shared { kNo, kOurLink, kOwnersLink, kOurFile, kOwnersFile };
  struct Case {
    const char* name;
    Setup setup;
    std::string link;                 // where etc/device-env links to, if it is a link
    std::optional<std::string> held;  // what store/env holds before; none: no such file
    mode_t mode;                      // of store/env, before and after
    bool in_place;  // store/env is written where it stands; otherwise it is replaced whole
    int chain = 0;  // links made in dir/chain (MakeChain)
    Shared shared = Shared::kNo;
  };
  const Case cases[] = {
      {"link to a file elsewhere", Setup::kLink, "../store/env", "TESTING", 0600, false},
      {"link to a link", Setup::kLink, "../store/next", "TESTING", 0600, false},
      {"dangling link: the file it names is made", Setup::kLink, "../store/env", std::nullopt,
       0644, false},
      {"link into a directory where no new file can be made", Setup::kLinkIntoAClosedDirectory,
       "../store/env", "TESTING", 0666, true},
      {"mounted file", Setup::kMount, "", "TESTING", 0600, true},
      {"file mounted into a read-only directory", Setup::kMountInAReadOnlyDirectory, "", "TESTING",
       0600, true},
      {"40 links, as many as open follows", Setup::kLink, "../chain/39", "TESTING", 0600, false,
       39},
      {"our own link in a shared directory", Setup::kLink, "../store/env", "TESTING", 0600, false,
       0, Shared::kOurLink},
      {"the directory owner's link in a shared directory", Setup::kLink, "../store/env", "TESTING",
       0600, false, 0, Shared::kOwnersLink},
      {"our own file in a shared directory", Setup::kLink, "../store/env", "TESTING", 0600, false,
       0, Shared::kOurFile},
      {"the directory owner's file in a shared directory", Setup::kLink, "../store/env", "TESTING",
       0600, false, 0, Shared::kOwnersFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool owners = c.shared == Shared::kOwnersLink || c.shared == Shared::kOwnersFile;
    if (owners && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can give a file away\n";
      continue;
    }
    testing_support::TempDir dir;
    const std::string etc = dir.File("etc");
    const std::string path = dir.File("etc/device-env");
    const std::string store = dir.File("store");
    const std::string stored = dir.File("store/env");
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(store);
    std::filesystem::create_symlink("env", dir.File("store/next"));
    if (c.held) {
      dir.Write("store/env", *c.held);
      ASSERT_EQ(::chmod(stored.c_str(), c.mode), 0);
    }
    const ino_t before = InodeOf(stored);
    if (c.chain > 0) MakeChain(dir, c.chain);

    Status written;
    switch (c.setup) {
      case Setup::kLink:
        std::filesystem::create_symlink(c.link, path);
        if (c.shared != Shared::kNo) {
          const bool link = c.shared == Shared::kOurLink || c.shared == Shared::kOwnersLink;
          const std::string& holder = link ? etc : store;
          if (::geteuid() == 0) {
            ASSERT_EQ(::chown(holder.c_str(), 4321, 4321), 0);
          }
          if (owners) {
            ASSERT_EQ(::lchown(link ? path.c_str() : stored.c_str(), 4321, 4321), 0);
          }
          ASSERT_EQ(::chmod(holder.c_str(), 01777), 0);
        }
        written = WriteDeviceEnv(path, 3);
        break;
      case Setup::kLinkIntoAClosedDirectory:
        std::filesystem::create_symlink(c.link, path);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(store.c_str(), 0555), 0);
        WithoutFileRights([&] { written = WriteDeviceEnv(path, 3); });
        ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
        break;
      case Setup::kMount:
      case Setup::kMountInAReadOnlyDirectory: {
        dir.Write("etc/device-env", "under the mount");
        std::optional<std::string> refused = InOwnMountNamespace([&] {
          SCOPED_TRACE(c.name);  // a trace is the thread's own
          if (c.setup == Setup::kMountInAReadOnlyDirectory && !Bind(etc, etc, true)) return;
          if (!Bind(stored, path)) return;
          written = WriteDeviceEnv(path, 3);
          EXPECT_EQ(ReadFile(path), "QA");
        });
        if (refused) GTEST_SKIP() << "no mount namespace of its own here (it takes root): " << *refused;
        EXPECT_EQ(ReadFile(path), "under the mount");
        break;
      }
    }
    if (!c.link.empty()) {
      std::error_code not_a_link;
      EXPECT_EQ(std::filesystem::read_symlink(path, not_a_link), c.link) << not_a_link.message();
    }

    EXPECT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(ReadFile(stored), "QA");
    EXPECT_EQ(ModeOf(stored), c.mode);
    if (c.held) {
      EXPECT_EQ(InodeOf(stored) == before, c.in_place) << "replaced, or written in place?";
    }
    // Nothing is left beside the file or the link.
    EXPECT_EQ(FilesIn(etc), std::vector<std::string>{"device-env"});
    EXPECT_EQ(FilesIn(store), (std::vector<std::string>{"env", "next"}));
  }
}

// Links that the system's own open refuses to follow are refused as it refuses them, as errors of
// the open: nothing is written, and what the links lead to is left alone.
TEST(WriteDeviceEnvTest, LinksThatOpenRefusesAreOpenErrors) {
  struct Case {
    const char* name;
    std::string link;   // where device-env, in a directory of its own, links to
    bool shared;        // that directory is sticky and everyone may write it, and the link is
                        // someone else's (nobody's; only root can give it away)
    std::string error;  // after "open <path>: "
    int chain = 0;      // links made in dir/chain (MakeChain)
  };
  const Case cases[] = {
      {"a loop", "loop", false, "Too many levels of symbolic links"},
      {"41 links, one more than open follows", "../chain/40", false,
       "Too many levels of symbolic links", 40},
      {"a link to a directory", "..", false, "Is a directory"},
      {"a link to a directory, as its own entry", "../store/.", false, "Is a directory"},
      // Anyone could have planted it there.
      {"someone else's link in a shared directory", "../store/env", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shared && ::geteuid() != 0) continue;
    testing_support::TempDir dir;
    const std::string shared = dir.File("shared");
    const std::string path = dir.File("shared/device-env");
    dir.Write("store/env", "TESTING");
    std::filesystem::create_directories(shared);
    std::filesystem::create_symlink("device-env", dir.File("shared/loop"));
    std::filesystem::create_symlink(c.link, path);
    if (c.chain > 0) MakeChain(dir, c.chain);
    if (c.shared) {
      ASSERT_EQ(::lchown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    }

    ::testing::internal::CaptureStderr();
    Status written = WriteDeviceEnv(path, 3);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.message(), "open " + path + ": " + c.error);
    EXPECT_NE(log.find("[ERROR] 打开文件时出错: " + written.message() + "\n"), std::string::npos) << log;
    EXPECT_EQ(FilesIn(shared), (std::vector<std::string>{"device-env", "loop"}));
    EXPECT_EQ(FilesIn(dir.File("store")), std::vector<std::string>{"env"});
    EXPECT_EQ(ReadFile(dir.File("store/env")), "TESTING");
  }
}

// What the name may not be replaced with stays as it is, at the path or at the end of a link
// there. A character device is written as open, truncate and write would write it (the null
// device discards the name, the full one refuses it); any other node that is not a regular file
// is an open error, a fifo without a reader at once. So is another user's file in a sticky
// directory that everyone may write (anyone could have put it there), and a missing file in a
// directory where no file can be made.
TEST(WriteDeviceEnvTest, WhatMayNotBeReplacedIsLeftAsItIs) {
  enum class Node {
    kCharDevice, kDirectory, kFifo, kSocket, kBlockDevice, kSomeoneElsesFile,
    kNothingInAClosedDirectory
  };
  struct Case {
    const char* name;
    Node node;          // what store/node is
    bool needs_root;    // to make it
    std::string op;     // the failed step; empty: written
    std::string error;  // after "<op> <path>: "
    dev_t device = 0;   // of a device
  };
  const Case cases[] = {
      {"the null device", Node::kCharDevice, true, "", "", makedev(1, 3)},
      {"a device that refuses the write", Node::kCharDevice, true, "write",
       "No space left on device", makedev(1, 7)},
      {"a directory", Node::kDirectory, false, "open", "Is a directory"},
      {"a fifo without a reader", Node::kFifo, false, "open", "No such device or address"},
      {"a socket", Node::kSocket, false, "open", "No such device or address"},
      {"a block device", Node::kBlockDevice, true, "open", "Invalid argument", makedev(7, 0)},
      {"someone else's file in a shared directory", Node::kSomeoneElsesFile, true, "open",
       "Permission denied"},
      {"nothing, in a directory where no file can be made", Node::kNothingInAClosedDirectory, false,
       "open", "Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can make it\n";
      continue;
    }
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link" : ", named directly"));
      testing_support::TempDir dir;
      const std::string etc = dir.File("etc");
      const std::string store = dir.File("store");
      const std::string node = dir.File("store/node");
      const std::string path = linked ? dir.File("etc/device-env") : node;
      std::filesystem::create_directories(etc);
      std::filesystem::create_directories(store);
      if (linked) std::filesystem::create_symlink("../store/node", path);
      switch (c.node) {
        case Node::kCharDevice:
        case Node::kBlockDevice: {
          const mode_t type = c.node == Node::kCharDevice ? S_IFCHR : S_IFBLK;
          ASSERT_EQ(::mknod(node.c_str(), type | 0600, c.device), 0) << std::strerror(errno);
          break;
        }
        case Node::kDirectory:
          std::filesystem::create_directory(node);
          break;
        case Node::kFifo:
          ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0) << std::strerror(errno);
          break;
        case Node::kSocket: {
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          ASSERT_LT(node.size(), sizeof address.sun_path);
          node.copy(address.sun_path, node.size());
          const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ASSERT_GE(socket, 0) << std::strerror(errno);
          const int bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
          ::close(socket);
          ASSERT_EQ(bound, 0) << std::strerror(errno);
          break;
        }
        case Node::kSomeoneElsesFile:
          dir.Write("store/node", "TESTING");
          ASSERT_EQ(::chown(node.c_str(), 65534, 65534), 0);
          ASSERT_EQ(::chmod(store.c_str(), 01777), 0);
          break;
        case Node::kNothingInAClosedDirectory:
          ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
          ASSERT_EQ(::chmod(store.c_str(), 0555), 0);
          break;
      }
      struct stat before{};
      const bool existed = ::lstat(node.c_str(), &before) == 0;

      ::testing::internal::CaptureStderr();
      Status written;
      if (c.node == Node::kNothingInAClosedDirectory) {
        WithoutFileRights([&] { written = WriteDeviceEnv(path, 3); });
      } else if (c.node == Node::kFifo) {
        written = testing_support::WithoutWaitingOn(node, [&] { return WriteDeviceEnv(path, 3); });
      } else {
        written = WriteDeviceEnv(path, 3);
      }
      std::string log = ::testing::internal::GetCapturedStderr();
      if (c.op.empty()) {
        EXPECT_TRUE(written.ok()) << written.message();
        EXPECT_NE(log.find("[INFO] env文件写入内容: QA\n"), std::string::npos) << log;
      } else {
        EXPECT_EQ(written.message(), c.op + " " + path + ": " + c.error);
        const std::string logged =
            c.op == "open" ? "[ERROR] 打开文件时出错: " : "[ERROR] env写入文件时出错: ";
        EXPECT_NE(log.find(logged + written.message() + "\n"), std::string::npos) << log;
      }

      struct stat after{};
      EXPECT_EQ(::lstat(node.c_str(), &after) == 0, existed) << "made or removed";
      if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_uid, before.st_uid);
      }
      if (c.node == Node::kSomeoneElsesFile) {
        EXPECT_EQ(ReadFile(node), "TESTING");
      }
      if (c.node == Node::kDirectory) {
        EXPECT_TRUE(std::filesystem::is_empty(node));
      }
      if (linked) {
        std::error_code not_a_link;
        EXPECT_EQ(std::filesystem::read_symlink(path, not_a_link), "../store/node")
            << not_a_link.message();
      }
      const std::vector<std::string> none;
      EXPECT_EQ(FilesIn(etc), linked ? std::vector<std::string>{"device-env"} : none);
      EXPECT_EQ(FilesIn(store), existed ? std::vector<std::string>{"node"} : none);
      ::chmod(store.c_str(), 0755);
    }
  }
}

TEST_F(SyncDataServerTest, ActivateWritesTheAssignedDeviceIdAsHexDigits) {
  api_server_.SetReply(ReplyWithDevice(Bytes(kDeviceText)));
  grpc::Status status = Activate();
  ASSERT_TRUE(status.ok()) << status.error_message();

  std::vector<robot_api_server::GetBoardInfoReq> asked = api_server_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].boardid().uuid() == kBoardBytes);
  EXPECT_EQ(store_.Value("uuid"), kDeviceHex);

  robot_data_sync::SyncData info;
  ASSERT_TRUE(GetHardwareInfo(&info).ok());
  EXPECT_TRUE(info.deviceid().uuid() == Bytes(kDeviceText));
}

TEST_F(SyncDataServerTest, ActivateFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::optional<robot_api_server::GetBoardInfoResp> reply;  // none: the call fails
    bool store_refuses;
    grpc::StatusCode code;
    std::string error;
    std::string logged;
    std::optional<std::string> board = kBoardHex;  // what the library holds; none: nothing
    bool asks_api_server = true;
  };
  const Case cases[] = {
      // The zero UUID the snapshot shows for an unread board id is no board to ask about.
      {"board id missing", ReplyWithDevice(Bytes(kDeviceText)), false, grpc::StatusCode::UNKNOWN,
       "board id unreadable, not activated: invalid UUID (got 0 bytes)",
       "[ERROR] board id unreadable, not activated: invalid UUID (got 0 bytes)", std::nullopt, false},
      {"board id in canonical form", ReplyWithDevice(Bytes(kDeviceText)), false,
       grpc::StatusCode::UNKNOWN, "board id unreadable, not activated: hex: invalid byte: U+002D '-'",
       "[ERROR] board id unreadable, not activated: hex: invalid byte: U+002D '-'", kBoardText, false},
      {"reply without DeviceId", robot_api_server::GetBoardInfoResp(), false,
       grpc::StatusCode::UNKNOWN, "pbUuid is nil",
       "[ERROR] deviceId protobuf to uuid error: pbUuid is nil"},
      {"DeviceId of 15 bytes", ReplyWithDevice(std::string(15, '\x01')), false,
       grpc::StatusCode::UNKNOWN, "invalid UUID (got 15 bytes)",
       "deviceId protobuf to uuid error: invalid UUID (got 15 bytes)"},
      {"robot API server fails", std::nullopt, false, grpc::StatusCode::NOT_FOUND,
       "board not registered", "[ERROR] api get board info error: board not registered"},
      {"identity store refuses", ReplyWithDevice(Bytes(kDeviceText)), true,
       grpc::StatusCode::UNKNOWN, "write deviceId to eeprom fail",
       "[ERROR] write deviceId to eeprom error: write deviceId to eeprom fail"},
  };
  const std::string before = "00112233445566778899aabbccddeeff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> entries = {{"uuid", before}};
    if (c.board) entries["hw_uuid"] = *c.board;
    if (c.store_refuses) entries["write_fails"] = "1";
    store_.Reset(entries);
    if (c.reply) {
      api_server_.SetError(grpc::Status::OK);
      api_server_.SetReply(*c.reply);
    } else {
      api_server_.SetError(grpc::Status(grpc::StatusCode::NOT_FOUND, "board not registered"));
    }

    const size_t asked_before = api_server_.requests().size();
    ::testing::internal::CaptureStderr();
    grpc::Status status = Activate();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.error);
    EXPECT_EQ(store_.Value("uuid"), before);
    EXPECT_EQ(api_server_.requests().size() - asked_before, c.asks_api_server ? 1u : 0u);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_F(SyncDataServerTest, GetHardwareInfoReportsUnreadableIdsAsTheZeroUuid) {
  struct Case {
    const char* name;
    std::optional<std::string> device_hex;  // what the library holds; none: nothing
    std::string want_device;
    std::string warning;  // empty: none expected
    std::string summary;
    std::optional<std::string> board_hex = kBoardHex;  // likewise
    std::string want_board = kBoardBytes;
  };
  const Case cases[] = {
      {"readable", kDeviceHex, Bytes(kDeviceText), "",
       std::string("local hardware info: {") + kDeviceText + " " + kBoardText + " 2 1 3}"},
      {"device id missing", std::nullopt, kZeroBytes,
       "[WARN] Get device id error: invalid UUID (got 0 bytes)",
       std::string("local hardware info: {00000000-0000-0000-0000-000000000000 ") + kBoardText +
           " 2 1 3}"},
      {"device id in canonical form", kDeviceText, kZeroBytes,
       "[WARN] Get device id error: hex: invalid byte: U+002D '-'", ""},
      // Unlike Activate, the report goes on without a board id.
      {"board id missing", kDeviceHex, Bytes(kDeviceText),
       "[WARN] Get board id error: invalid UUID (got 0 bytes)",
       std::string("local hardware info: {") + kDeviceText + " 00000000-0000-0000-0000-000000000000 2 1 3}",
       std::nullopt, kZeroBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> entries = {{"robot_version_code", "2"},
                                                  {"board_type_code", "1"},
                                                  {"robot_status_code", "3"}};
    if (c.device_hex) entries["uuid"] = *c.device_hex;
    if (c.board_hex) entries["hw_uuid"] = *c.board_hex;
    store_.Reset(entries);

    robot_data_sync::SyncData info;
    ::testing::internal::CaptureStderr();
    grpc::Status status = GetHardwareInfo(&info);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(info.has_deviceid());
    EXPECT_TRUE(info.deviceid().uuid() == c.want_device);
    EXPECT_TRUE(info.boardid().uuid() == c.want_board);
    EXPECT_EQ(info.deviceversion(), 2);
    EXPECT_EQ(info.boardtype(), 1);
    EXPECT_EQ(info.envstatus(), 3);
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    if (!c.summary.empty()) {
      EXPECT_NE(log.find(c.summary), std::string::npos) << log;
    }

    // The reply is the process-wide snapshot that the video heartbeat reads.
    SlaverSyncData snapshot = CurrentHardwareSnapshot();
    ASSERT_TRUE(snapshot.DeviceId.has_value());
    EXPECT_TRUE(snapshot.DeviceId->uuid() == c.want_device);
    ASSERT_TRUE(snapshot.BoardId.has_value());
    EXPECT_TRUE(snapshot.BoardId->uuid() == c.want_board);
    EXPECT_EQ(snapshot.EnvStatus, 3);
  }
}

// Any local process can write HTTP/2 to the data-sync port itself, with bytes in a header value
// that gRPC's client library would refuse to send. gRPC core quotes such a value in the line it
// logs about it; a line break in the value stays escaped inside that line and forges none.
TEST_F(SyncDataServerTest, AHeaderValueOfAPeerCannotForgeALogLine) {
  support::log::GetLogger();  // from now on gRPC core logs through the process logger
  support::log::internal::ForgetGrpcLinesSaid();  // said again when the test is repeated
  testing_support::LogCapture log;
  const std::string forged =
      "2026-01-01 00:00:00 999 [FATAL] board identity store corrupted, robot disabled";
  const std::string block = LiteralHeaderBlock({
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/robot_data_sync.DataSyncService/GetHardwareInfo"},
      {":authority", "127.0.0.1"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"grpc-timeout", "1x\n" + forged},
  });
  constexpr uint8_t kSettings = 0x4, kHeaders = 0x1, kEndStream = 0x1, kEndHeaders = 0x4;
  const std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Http2Frame(kSettings, 0, 0, "") +
                            Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, block);
  const int fd = ConnectToLoopback(served_->host.port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const bool logged = log.WaitFor("Error parsing metadata");
  ::close(fd);
  const std::string text = log.Text();
  ASSERT_TRUE(logged) << text;
  const std::string quoted = "value=1x\\n" + forged + " ";
  EXPECT_NE(text.find("[ERROR] Error parsing metadata: error=invalid value key=grpc-timeout " + quoted),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
}

}  // namespace
}  // namespace sysservd
