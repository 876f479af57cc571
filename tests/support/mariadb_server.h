// MariaDbServer: a throw-away MariaDB server for tests, in a temporary directory of its own,
// reachable only through a private Unix socket (no network), run as the current user. Made once
// per test program: creating the data directory takes about ten seconds.

#ifndef SYSSERVD_TESTS_SUPPORT_MARIADB_SERVER_H_
#define SYSSERVD_TESTS_SUPPORT_MARIADB_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/status.h"
#include "support/test_files.h"

typedef struct st_mysql MYSQL;

namespace testing_support {

class MariaDbServer {
 public:
  // Creates a data directory, starts the server and waits until it takes connections; the error
  // says what failed, with the server's own output.
  static support::Result<std::unique_ptr<MariaDbServer>> Start();
  // Stops the server and removes its directory.
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // A new connection as root, with `database` selected when it is not empty. The caller closes it
  // with mysql_close.
  support::Result<MYSQL*> Connect(const std::string& database = "") const;

 private:
  MariaDbServer() = default;

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_MARIADB_SERVER_H_
