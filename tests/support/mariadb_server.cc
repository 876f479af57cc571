#include "support/mariadb_server.h"

#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// The server programs live in sbin, which a user's PATH may lack.
std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// As root the server refuses to start unless told to stay root.
std::vector<std::string> AsCurrentUser() {
  return geteuid() == 0 ? std::vector<std::string>{"--user=root"} : std::vector<std::string>{};
}

support::Status Failed(const std::string& what, const std::string& log) {
  return support::Status::Error(what + ":\n" + ReadFile(log));
}

}  // namespace

support::Result<std::unique_ptr<MariaDbServer>> MariaDbServer::Start() {
  std::unique_ptr<MariaDbServer> server(new MariaDbServer);
  const std::string data = server->dir_.File("data");
  const std::string log = server->dir_.File("server.log");
  server->socket_ = server->dir_.File("mysqld.sock");

  std::vector<std::string> install = {Program("mariadb-install-db"), "--no-defaults",
                                      "--datadir=" + data, "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  for (const std::string& flag : AsCurrentUser()) install.push_back(flag);
  pid_t installer = Spawn(install, Environment(), server->dir_.File("install.log"));
  if (installer <= 0) return support::Status::Error("cannot run mariadb-install-db (is mariadb-server installed?)");
  std::optional<int> installed = WaitEnded(installer, 120s);
  KillGroupAndReap(installer);
  if (installed != 0) return Failed("mariadb-install-db failed", server->dir_.File("install.log"));

  std::vector<std::string> run = {Program("mariadbd"), "--no-defaults", "--datadir=" + data,
                                  "--socket=" + server->socket_, "--skip-networking",
                                  "--pid-file=" + server->dir_.File("mysqld.pid")};
  for (const std::string& flag : AsCurrentUser()) run.push_back(flag);
  server->pid_ = Spawn(run, Environment(), log);
  if (server->pid_ <= 0) return support::Status::Error("cannot run mariadbd");

  const auto until = std::chrono::steady_clock::now() + 60s;
  while (true) {
    support::Result<MYSQL*> connection = server->Connect();
    if (connection.ok()) {
      mysql_close(*connection);
      return server;
    }
    if (WaitEnded(server->pid_, 0ms)) return Failed("mariadbd ended", log);
    if (std::chrono::steady_clock::now() > until) {
      return Failed("mariadbd took no connection: " + connection.status().message(), log);
    }
    std::this_thread::sleep_for(50ms);
  }
}

MariaDbServer::~MariaDbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitEnded(pid_, 30s)) kill(-pid_, SIGKILL);
  KillGroupAndReap(pid_);
}

support::Result<MYSQL*> MariaDbServer::Connect(const std::string& database) const {
  MYSQL* connection = mysql_init(nullptr);
  if (connection == nullptr) return support::Status::Error("mysql_init failed");
  if (mysql_real_connect(connection, nullptr, "root", "", database.empty() ? nullptr : database.c_str(),
                         0, socket_.c_str(), 0) == nullptr) {
    support::Status error = support::Status::Error(mysql_error(connection));
    mysql_close(connection);
    return error;
  }
  return connection;
}

}  // namespace testing_support
