#include "daemon/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "support/log.h"

namespace sysservd {

namespace log = support::log;
using support::Result;
using support::Status;

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Status::Error(fmt::format("read {}: is a directory", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  return content.str();
}

// Sets `out` from `node[key]` when present; a value of the wrong type throws YAML::Exception.
template <typename T>
void Read(const YAML::Node& node, const char* key, T& out) {
  if (!node.IsMap()) return;
  YAML::Node value = node[key];
  if (value && !value.IsNull()) out = value.as<T>();
}

void Read(const YAML::Node& node, const char* key, GrpcEndpoint& out) {
  if (!node.IsMap()) return;
  YAML::Node value = node[key];
  if (!value || value.IsNull()) return;
  Read(value, "Url", out.Url);
  Read(value, "IsSecure", out.IsSecure);
}

YAML::Node Group(const YAML::Node& root, const char* key) {
  return root.IsMap() && root[key] ? root[key] : YAML::Node();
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
    Read(Group(root, "Server"), "RunMode", config.Server.RunMode);
    Read(Group(root, "OtaServer"), "Addr", config.OtaServer.Addr);
    Read(Group(root, "ConfigManage"), "ConfigPath", config.ConfigManage.ConfigPath);
    Read(Group(root, "ConfigManage"), "ConfigVersion", config.ConfigManage.ConfigVersion);
    Read(Group(root, "ConfigManage"), "Schedule", config.ConfigManage.Schedule);
    Read(Group(root, "SyncServer"), "SyncInnerAddr", config.SyncServer.SyncInnerAddr);
    Read(Group(root, "ArmServer"), "Addr", config.ArmServer.Addr);
    Read(Group(root, "VideoServer"), "HeartTime", config.VideoServer.HeartTime);
    Read(Group(root, "VideoServer"), "Addr", config.VideoServer.Addr);
    Read(Group(root, "VideoServer"), "ConfigFile", config.VideoServer.ConfigFile);
  });
}

Result<EnvsConfig> DecodeEnvsConfig(const std::string& text) {
  return Decode<EnvsConfig>(text, [](const YAML::Node& root, EnvsConfig& config) {
    Read(Group(root, "Tunnel"), "Addr", config.Tunnel.Addr);
    Read(Group(root, "ApiServer"), "Addr", config.ApiServer.Addr);
    Read(Group(root, "OrmServer"), "Addr", config.OrmServer.Addr);
    Read(Group(root, "SessionServer"), "Addr", config.SessionServer.Addr);
  });
}

std::string Describe(const GrpcEndpoint& endpoint) {
  return fmt::format("{{Url:{} IsSecure:{}}}", endpoint.Url, endpoint.IsSecure);
}

}  // namespace

Result<Config> LoadConfig(const ConfigPaths& paths) {
  log::Infof("Use config file {}", paths.main);
  Result<std::string> main = ReadWholeFile(paths.main);
  if (!main.ok()) return main.status().Wrap("read config file fail :");
  Result<RunConfig> run = DecodeRunConfig(*main);
  if (!run.ok()) return run.status().Wrap("unmarshal config file fail :");

  std::string envs_path = paths.envs;
  struct stat info{};
  if (stat(envs_path.c_str(), &info) != 0 && errno == ENOENT) {
    log::Errorf("envs config file is not exist, use default envs config TEST :stat {}: {}", envs_path,
                std::strerror(ENOENT));
    envs_path = paths.envs_fallback;
  }
  Result<std::string> envs_text = ReadWholeFile(envs_path);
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
