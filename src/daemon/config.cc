#include "daemon/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "support/files.h"
#include "support/log.h"

namespace sysservd {

namespace log = support::log;
using support::Result;
using support::Status;

namespace {

// `node[key]`, or a null node when `node` is not a mapping or has no such key.
YAML::Node Present(const YAML::Node& node, const char* key) {
  if (!node.IsMap()) return YAML::Node();
  YAML::Node value = node[key];
  return value ? value : YAML::Node();
}

// `node[key]` as a mapping, or a null node when absent or null; any other value throws
// YAML::Exception.
YAML::Node Mapping(const YAML::Node& node, const char* key) {
  YAML::Node value = Present(node, key);
  if (!value.IsNull() && !value.IsMap()) {
    throw YAML::RepresentationException(value.Mark(), fmt::format("{} is not a mapping", key));
  }
  return value;
}

// Sets `out` from `node[key]` when present; a value of the wrong type throws YAML::Exception.
template <typename T>
void Read(const YAML::Node& node, const char* key, T& out) {
  YAML::Node value = Present(node, key);
  if (!value.IsNull()) out = value.as<T>();
}

void Read(const YAML::Node& node, const char* key, GrpcEndpoint& out) {
  YAML::Node value = Mapping(node, key);
  Read(value, "Url", out.Url);
  Read(value, "IsSecure", out.IsSecure);
}

// Decodes a YAML mapping into a T through `fill`; YAML errors and values of the wrong type are
// reported with the parser's text.
template <typename T, typename Fill>
Result<T> Decode(const std::string& text, Fill fill) {
  T config;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsNull() && !root.IsMap()) return Status::Error("the file is not a YAML mapping");
    fill(root, config);
  } catch (const YAML::Exception& e) {
    return Status::Error(e.what());
  }
  return config;
}

Result<RunConfig> DecodeRunConfig(const std::string& text) {
  return Decode<RunConfig>(text, [](const YAML::Node& root, RunConfig& config) {
    Read(Mapping(root, "Server"), "RunMode", config.Server.RunMode);
    Read(Mapping(root, "OtaServer"), "Addr", config.OtaServer.Addr);
    const YAML::Node manage = Mapping(root, "ConfigManage");
    Read(manage, "ConfigPath", config.ConfigManage.ConfigPath);
    Read(manage, "ConfigVersion", config.ConfigManage.ConfigVersion);
    Read(manage, "Schedule", config.ConfigManage.Schedule);
    Read(Mapping(root, "SyncServer"), "SyncInnerAddr", config.SyncServer.SyncInnerAddr);
    Read(Mapping(root, "ArmServer"), "Addr", config.ArmServer.Addr);
    const YAML::Node video = Mapping(root, "VideoServer");
    Read(video, "HeartTime", config.VideoServer.HeartTime);
    Read(video, "Addr", config.VideoServer.Addr);
    Read(video, "ConfigFile", config.VideoServer.ConfigFile);
  });
}

Result<EnvsConfig> DecodeEnvsConfig(const std::string& text) {
  return Decode<EnvsConfig>(text, [](const YAML::Node& root, EnvsConfig& config) {
    Read(Mapping(root, "Tunnel"), "Addr", config.Tunnel.Addr);
    Read(Mapping(root, "ApiServer"), "Addr", config.ApiServer.Addr);
    Read(Mapping(root, "OrmServer"), "Addr", config.OrmServer.Addr);
    Read(Mapping(root, "SessionServer"), "Addr", config.SessionServer.Addr);
  });
}

void PrintUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -c file\n    \tset configuration file (default \"%s\")\n", program,
               ConfigPaths().main.c_str());
}

std::string Describe(const GrpcEndpoint& endpoint) {
  return fmt::format("{{Url:{} IsSecure:{}}}", endpoint.Url, endpoint.IsSecure);
}

}  // namespace

std::string ParseCommandLine(int argc, char** argv) {
  std::string path = ConfigPaths().main;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      std::exit(0);
    }
    if (name != "c") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      PrintUsage(argv[0]);
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -c\n");
        PrintUsage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    path = value;
  }
  return path;
}

Result<Config> LoadConfig(const ConfigPaths& paths) {
  log::Infof("Use config file {}", paths.main);
  Result<std::string> main = support::ReadWholeFile(paths.main, kMaxMainFileBytes);
  if (!main.ok()) return main.status().Wrap("read config file fail :");
  Result<RunConfig> run = DecodeRunConfig(*main);
  if (!run.ok()) return run.status().Wrap("unmarshal config file fail :");

  std::string envs_path = paths.envs;
  struct stat info{};
  if (stat(envs_path.c_str(), &info) != 0 && errno == ENOENT) {
    log::Errorf("envs config file is not exist, use default envs config TEST :{}",
                support::SystemError("stat", envs_path, ENOENT));
    envs_path = paths.envs_fallback;
  }
  Result<std::string> envs_text = support::ReadWholeFile(envs_path, kMaxEnvsFileBytes);
  if (!envs_text.ok()) return envs_text.status().Wrap("read envs config file fail :");
  Result<EnvsConfig> envs = DecodeEnvsConfig(*envs_text);
  if (!envs.ok()) return envs.status().Wrap("unmarshal envs config file fail :");

  Config config{std::move(run).value(), std::move(envs).value()};
  log::Infof("{}", Describe(config));
  return config;
}

std::string Describe(const Config& config) {
  const RunConfig& run = config.RunConfig;
  const EnvsConfig& envs = config.EnvsConfig;
  return fmt::format(
      "{{RunConfig:{{Server:{{RunMode:{}}} OtaServer:{{Addr:{}}} ConfigManage:{{ConfigPath:{} "
      "ConfigVersion:{} Schedule:{}}} SyncServer:{{SyncInnerAddr:{}}} ArmServer:{{Addr:{}}} "
      "VideoServer:{{HeartTime:{} Addr:{} ConfigFile:{}}}}} EnvsConfig:{{Tunnel:{{Addr:{}}} "
      "ApiServer:{{Addr:{}}} OrmServer:{{Addr:{}}} SessionServer:{{Addr:{}}}}}}}",
      run.Server.RunMode, Describe(run.OtaServer.Addr), run.ConfigManage.ConfigPath,
      run.ConfigManage.ConfigVersion, run.ConfigManage.Schedule, run.SyncServer.SyncInnerAddr,
      Describe(run.ArmServer.Addr), run.VideoServer.HeartTime, Describe(run.VideoServer.Addr),
      run.VideoServer.ConfigFile, Describe(envs.Tunnel.Addr), Describe(envs.ApiServer.Addr),
      Describe(envs.OrmServer.Addr), Describe(envs.SessionServer.Addr));
}

}  // namespace sysservd
