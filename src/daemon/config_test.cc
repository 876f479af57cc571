#include "daemon/config.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_files.h"

namespace sysservd {
namespace {

using testing_support::TempDir;

const char kMain[] = R"(Server:
  RunMode: Debug
OtaServer:
  Addr:
    Url: 127.0.0.1:50051
    IsSecure: false
ConfigManage:
  ConfigPath: /var/lib/robot/config
  ConfigVersion: /var/lib/robot/config/version
  Schedule: "*/5 * * * *"
SyncServer:
  SyncInnerAddr: 127.0.0.1:50060
ArmServer:
  Addr:
    Url: arm.local:7000
VideoServer:
  HeartTime: 30
  Addr: {Url: "video.local:7001", IsSecure: true}
  ConfigFile: /etc/robot/device.json
  Unused: 1
Unused: {a: b}
)";

const char kEnvs[] = R"(Tunnel:
  Addr:
    Url: tunnel.example.com:443
    IsSecure: true
ApiServer:
  Addr:
    Url: api.example.com:443
    IsSecure: true
OrmServer:
  Addr:
    Url: orm.example.com:443
SessionServer:
  Addr:
    Url: session.example.com:443
    IsSecure: false
)";

void Filled(Config& config) {
  RunConfig& run = config.RunConfig;
  run.Server.RunMode = "Debug";
  run.OtaServer.Addr = {"127.0.0.1:50051", false};
  run.ConfigManage.ConfigPath = "/var/lib/robot/config";
  run.ConfigManage.ConfigVersion = "/var/lib/robot/config/version";
  run.ConfigManage.Schedule = "*/5 * * * *";
  run.SyncServer.SyncInnerAddr = "127.0.0.1:50060";
  run.ArmServer.Addr = {"arm.local:7000", false};
  run.VideoServer.HeartTime = 30;
  run.VideoServer.Addr = {"video.local:7001", true};
  run.VideoServer.ConfigFile = "/etc/robot/device.json";
  EnvsConfig& envs = config.EnvsConfig;
  envs.Tunnel.Addr = {"tunnel.example.com:443", true};
  envs.ApiServer.Addr = {"api.example.com:443", true};
  envs.OrmServer.Addr = {"orm.example.com:443", false};
  envs.SessionServer.Addr = {"session.example.com:443", false};
}

TEST(ConfigTest, DecodesBothFiles) {
  struct Case {
    const char* name;
    std::string main;
    std::string envs;
    std::function<void(Config&)> expect;  // applied to an empty record; unused when `error` is set
    std::string error;
  };
  const std::string bad_main = "unmarshal config file fail :yaml-cpp: error at line ";
  const std::string bad_envs = "unmarshal envs config file fail :yaml-cpp: error at line ";
  const Case cases[] = {
      {"both files", kMain, kEnvs, Filled, ""},
      {"empty files", "", "", nullptr, ""},
      {"null groups and endpoints", "Server:\nOtaServer: ~\nVideoServer:\n  Addr:\n  HeartTime: null\n",
       "Tunnel:\n  Addr: ~\n", nullptr, ""},
      {"keys in another letter case",
       "server:\n  RunMode: debug\nSERVER:\n  runmode: debug\nOtaServer:\n  addr:\n    Url: a:1\n"
       "ArmServer:\n  Addr:\n    url: a:1\n    issecure: true\n",
       "tunnel:\n  Addr:\n    Url: a:1\nApiServer:\n  Addr:\n    URL: a:1\n    ISSECURE: true\n", nullptr, ""},
      {"YAML booleans",
       "OtaServer:\n  Addr:\n    IsSecure: On\nArmServer:\n  Addr:\n    IsSecure: yes\n"
       "VideoServer:\n  Addr:\n    IsSecure: OFF\n",
       "Tunnel:\n  Addr:\n    IsSecure: TRUE\nApiServer:\n  Addr:\n    IsSecure: Y\n"
       "OrmServer:\n  Addr:\n    IsSecure: no\n",
       [](Config& c) {
         c.RunConfig.OtaServer.Addr.IsSecure = true;
         c.RunConfig.ArmServer.Addr.IsSecure = true;
         c.EnvsConfig.Tunnel.Addr.IsSecure = true;
         c.EnvsConfig.ApiServer.Addr.IsSecure = true;
       },
       ""},
      {"main file not a mapping", "- a\n- b\n", kEnvs, nullptr,
       "unmarshal config file fail :the file is not a YAML mapping"},
      {"main file not YAML", "Server: [unclosed\n", kEnvs, nullptr, bad_main},
      {"scalar for a group", "OtaServer: 127.0.0.1:1\n", kEnvs, nullptr,
       bad_main + "1, column 12: OtaServer is not a mapping"},
      {"list for a group", "SyncServer:\n  SyncInnerAddr: a:1\nServer: [a]\n", kEnvs, nullptr,
       bad_main + "3, column 9: Server is not a mapping"},
      {"empty text for a group", "ConfigManage: \"\"\n", kEnvs, nullptr,
       bad_main + "1, column 15: ConfigManage is not a mapping"},
      {"scalar for an endpoint", kMain, "OrmServer: {Addr: \"127.0.0.1:1\"}\n", nullptr,
       bad_envs + "1, column 19: Addr is not a mapping"},
      {"list for an endpoint", "VideoServer:\n  Addr: [a, b]\n", kEnvs, nullptr,
       bad_main + "2, column 9: Addr is not a mapping"},
      {"scalar for an environment group", kMain, "Tunnel: tunnel.example.com:443\n", nullptr,
       bad_envs + "1, column 9: Tunnel is not a mapping"},
      {"text for an integer", "VideoServer:\n  HeartTime: often\n", kEnvs, nullptr,
       bad_main + "2, column 14: bad conversion"},
      {"mapping for a text", "Server:\n  RunMode: {a: b}\n", kEnvs, nullptr,
       bad_main + "2, column 12: bad conversion"},
      {"text for a boolean", kMain, "SessionServer:\n  Addr:\n    IsSecure: maybe\n", nullptr,
       bad_envs + "3, column 15: bad conversion"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigPaths paths;
    paths.main = dir.Write("config.yaml", c.main);
    paths.envs = dir.Write("envs.yaml", c.envs);
    paths.envs_fallback = dir.File("absent.yaml");
    support::Result<Config> loaded = LoadConfig(paths);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.status().message().substr(0, c.error.size()), c.error) << loaded.status().message();
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    Config expected;
    if (c.expect) c.expect(expected);
    EXPECT_EQ(Describe(*loaded), Describe(expected));
  }
}

// Either file may hold up to its bound, which leaves room for comments; a file past it, or a path
// that names something without end, is a file that cannot be read.
TEST(ConfigTest, FilesPastTheirBoundCannotBeRead) {
  TempDir dir;
  // kMain padded with a comment to `size` bytes.
  auto padded = [](const std::string& text, size_t size) {
    return text + "#" + std::string(size - text.size() - 2, 'x') + "\n";
  };
  auto too_large = [](const std::string& path, size_t bound) {
    return fmt::format("read {}: more than {} bytes, the most this file may hold", path, bound);
  };
  struct Case {
    const char* name;
    std::string main;  // paths
    std::string envs;
    std::string error;  // "" when both load
  };
  const std::string main = dir.Write("config.yaml", kMain);
  const std::string envs = dir.Write("envs.yaml", kEnvs);
  const std::string main_at_bound = dir.Write("main-at-bound.yaml", padded(kMain, kMaxMainFileBytes));
  const std::string envs_at_bound = dir.Write("envs-at-bound.yaml", padded(kEnvs, kMaxEnvsFileBytes));
  const std::string main_past = dir.Write("main-past.yaml", padded(kMain, kMaxMainFileBytes + 1));
  const std::string envs_past = dir.Write("envs-past.yaml", padded(kEnvs, kMaxEnvsFileBytes + 1));
  const Case cases[] = {
      {"both at their bound", main_at_bound, envs_at_bound, ""},
      {"main file past its bound", main_past, envs,
       "read config file fail :" + too_large(main_past, kMaxMainFileBytes)},
      {"main file without end", "/dev/zero", envs,
       "read config file fail :" + too_large("/dev/zero", kMaxMainFileBytes)},
      {"environment file past its bound", main, envs_past,
       "read envs config file fail :" + too_large(envs_past, kMaxEnvsFileBytes)},
      {"environment file without end", main, "/dev/zero",
       "read envs config file fail :" + too_large("/dev/zero", kMaxEnvsFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigPaths paths;
    paths.main = c.main;
    paths.envs = c.envs;
    paths.envs_fallback = dir.File("absent.yaml");
    support::Result<Config> loaded = LoadConfig(paths);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.status().message();
      Config expected;
      Filled(expected);
      EXPECT_EQ(Describe(*loaded), Describe(expected));
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.status().message(), c.error);
    }
  }
}

std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(ConfigTest, CommandLineGivesTheMainFile) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::string fallback = ConfigPaths().main;
  const Case cases[] = {
      {{}, fallback},
      {{"-c", "a.yaml"}, "a.yaml"},
      {{"-c=a.yaml"}, "a.yaml"},
      {{"--c", "a.yaml"}, "a.yaml"},
      {{"--c=a.yaml"}, "a.yaml"},
      {{"-c="}, ""},
      {{"-c", "a.yaml", "-c", "b.yaml"}, "b.yaml"},
      {{"-c", "a.yaml", "more", "-c", "b.yaml"}, "a.yaml"},
      {{"words", "-c", "a.yaml"}, fallback},
      {{"--", "-c", "a.yaml"}, fallback},
      {{"-", "-x"}, fallback},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"sysservd"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(words));
    std::vector<char*> argv = Argv(words);
    EXPECT_EQ(ParseCommandLine(static_cast<int>(words.size()), argv.data()), c.path);
  }
}

TEST(ConfigDeathTest, CommandLineHelpAndMistakesEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a regular expression over standard error
  };
  const std::string usage = "Usage of sysservd:\n  -c file\n    \tset configuration file \\(default \"" +
                            ConfigPaths().main + "\"\\)\n";
  const Case cases[] = {
      {{"-h"}, 0, "^" + usage + "$"},
      {{"--help"}, 0, "^" + usage + "$"},
      {{"-c", "a.yaml", "-help"}, 0, "^" + usage + "$"},
      {{"-x"}, 2, "^flag provided but not defined: -x\n" + usage + "$"},
      {{"--config=a.yaml"}, 2, "^flag provided but not defined: -config\n" + usage + "$"},
      {{"-c"}, 2, "^flag needs an argument: -c\n" + usage + "$"},
      {{"-c", "a.yaml", "--c"}, 2, "^flag needs an argument: -c\n" + usage + "$"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"sysservd"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(words));
    std::vector<char*> argv = Argv(words);
    EXPECT_EXIT(ParseCommandLine(static_cast<int>(words.size()), argv.data()), testing::ExitedWithCode(c.status),
                c.output);
  }
}

}  // namespace
}  // namespace sysservd
