// The daemon's configuration: the main file named by -c and the environment file at a fixed path,
// loaded once at start-up and read-only afterwards.

#ifndef SYSSERVD_DAEMON_CONFIG_H_
#define SYSSERVD_DAEMON_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/endpoint.h"
#include "support/status.h"

namespace sysservd {

using support::GrpcEndpoint;

// YAML keys are the member names below, matched exactly; other keys are ignored and a missing key
// leaves its member empty, false or 0.
struct RunConfig {
  struct {
    std::string RunMode;  // "debug" in any letter case selects debug logging
  } Server;
  struct {
    GrpcEndpoint Addr;  // the robot's OTA server
  } OtaServer;
  struct {
    std::string ConfigPath;     // root of the synchronised configuration files
    std::string ConfigVersion;  // path of the version file
    std::string Schedule;       // cron expression of the sync job
  } ConfigManage;
  struct {
    std::string SyncInnerAddr;  // host:port of the local data-sync service
  } SyncServer;
  struct {
    GrpcEndpoint Addr;  // the arm-control server
  } ArmServer;
  struct {
    int64_t HeartTime = 0;   // seconds between session heartbeats
    GrpcEndpoint Addr;       // the video server
    std::string ConfigFile;  // JSON file holding "device_id"
  } VideoServer;
};

struct EnvsConfig {
  struct Endpoint {
    GrpcEndpoint Addr;
  };
  Endpoint Tunnel;         // the cloud's tunnel gateway; Url is also the TCP address dialled
  Endpoint ApiServer;      // the robot API server
  Endpoint OrmServer;      // the configuration server
  Endpoint SessionServer;  // the session manager
};

struct Config {
  ::sysservd::RunConfig RunConfig;
  ::sysservd::EnvsConfig EnvsConfig;
};

// The most each file may hold. Either is a few hundred bytes of YAML; a megabyte leaves room for
// any comments an administrator adds, while a path that names something without end (-c
// /dev/zero) ends the start-up with an error instead of filling memory.
inline constexpr size_t kMaxMainFileBytes = 1 << 20;
inline constexpr size_t kMaxEnvsFileBytes = 1 << 20;

// Where the files are. The defaults are the robot's.
struct ConfigPaths {
  std::string main = "./config/config.yaml";
  std::string envs = "/opt/veltrane/envs_config/domain-name.yaml";
  std::string envs_fallback = "/opt/ros/humble/share/veltrane-system-services/config/envs-config.yaml";
};

// The value of -c, the main file's path (ConfigPaths().main without one). Accepts -c file, -c=file,
// --c file and --c=file; stops at the first word that is not an option (or after "--"). Help ends
// the process with 0, an unknown option or a missing value with 2, after printing the usage on
// standard error.
std::string ParseCommandLine(int argc, char** argv);

// Loads both files. Errors carry the text the daemon ends with ("read config file fail :...",
// "unmarshal config file fail :...", "read envs config file fail :...", "unmarshal envs config
// file fail :..."); a file larger than its bound is one that cannot be read. Logs the file used,
// the fallback when the first environment file does not exist, and the loaded record.
support::Result<Config> LoadConfig(const ConfigPaths& paths);

// The configuration as one line: every member's value in declaration order.
std::string Describe(const Config& config);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_CONFIG_H_
