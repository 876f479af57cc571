// RobotOTAService: lets the cloud start an over-the-air update by handing it to the robot's OTA
// server.

#ifndef SYSSERVD_DAEMON_SERVICES_OTA_H_
#define SYSSERVD_DAEMON_SERVICES_OTA_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/robot_ota.srv.h"
#include "cloud/robot_ota_server.grpc.pb.h"
#include "support/call_costs.h"
#include "support/status.h"

namespace sysservd {

// The installs the daemon has asked the robot's OTA server for. The OTA server is one, so one of
// these serves the whole process, shared by the RobotOTAService of every tunnel pass: a trigger in
// a new tunnel joins the install that one in an earlier tunnel started, as long as that install is
// younger than `longest`. An install older than that no longer holds triggers back: the next
// trigger starts a new one, unless `unanswered` installs are already in flight, when it is refused
// at once. Installs are never cancelled, whatever their age.
// Thread-safe; not copyable. Held by shared_ptr: the installs in flight keep it alive.
class OtaInstalls : public std::enable_shared_from_this<OtaInstalls> {
 public:
  struct Limits {
    std::chrono::steady_clock::duration longest = support::kOtaInstallLongest;
    size_t unanswered = support::kOtaInstallsUnanswered;  // at least 1
  };
  OtaInstalls();  // with the default limits
  explicit OtaInstalls(Limits limits) : limits_(limits) {}
  OtaInstalls(const OtaInstalls&) = delete;
  OtaInstalls& operator=(const OtaInstalls&) = delete;

  // One Install call and, once the OTA server has answered, its outcome.
  struct Install;

  // The newest install in flight while it is younger than `longest`; otherwise a new one started
  // on `ota`, or, with `unanswered` installs in flight, error code 8: "the OTA server has left <n>
  // installs unanswered, the oldest for <s> s: no other install is asked for until one of them
  // ends". The call is made without a thread of ours and never cancelled: it ends when the OTA
  // server answers or the call fails on its own (the keepalive of the OTA server's connection
  // fails it on a connection that has died).
  support::Result<std::shared_ptr<Install>> Join(robot_ota_server::RobotOtaServer::StubInterface& ota);

  // The triggers that have joined the newest install in flight, the one that started it included;
  // 0 when none is in flight.
  int joined() const;

 private:
  const Limits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Install>> in_flight_;  // guarded by mu_; the oldest first
};

// Thread-safe; holds the OTA server's client, which must not be null, and the process's installs.
// GetVersion is left to the generated default (code 12).
class RobotOTAService : public robot_ota::RobotOTAServiceServer {
 public:
  // `installs` is shared by every RobotOTAService of the process.
  RobotOTAService(std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota,
                  std::shared_ptr<OtaInstalls> installs);

  // Joins the install in flight, or starts one, and answers its result: any result but SUCCESS
  // answers FAIL, a failed Install answers its error, and so does a trigger that OtaInstalls
  // refuses. The call ends with its context (deadline, cancel, the tunnel's end) although the
  // install goes on: the cloud giving up never stops an update that has started, and a trigger that
  // comes meanwhile waits for that same install.
  support::Result<robot_ota::OperationOTAResp> OperationOTA(
      rpc::CallContext& call, const robot_ota::OperationOTAReq& request) override;

 private:
  std::shared_ptr<robot_ota_server::RobotOtaServer::StubInterface> ota_;  // the robot's OTA server
  std::shared_ptr<OtaInstalls> installs_;
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_OTA_H_
