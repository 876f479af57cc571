// ArmControlProxyServer: relays the cloud's arm-control stream to the robot's arm-control server.
//
// Each ArmControl call opens its own stream to the arm server, on a relay context of its own made
// from the background context (so the arm stream does not inherit the tunnel call's deadline), and
// moves messages both ways unchanged: requests through a queue and a forwarder thread, responses
// through a pump thread. The queue holds at most kQueueCapacity requests and
// support::kArmRelayQueueBytes of memory; past either, the cloud's stream is held back until the
// arm server takes some. A request larger than support::kArmControlRequest is not passed on: it ends
// the call with code 8, said once in the log. Each request is logged ("recv req <text> (<n>
// bytes),err "), its text cut to kLoggedRequestText bytes. When either side ends, the relay context is
// cancelled, which cancels the arm stream; the arm server's side ends for the relay when the pump
// reaches its end, after every response sent before it. The call itself ends when the cloud's
// side of the stream ends; both threads have stopped by then.
//
// Beside the call's own thread a relay holds three (the forwarder, the pump and the arm stream's
// poller: support::kArmRelay), taken from the task budget before any of them starts and given back
// once all have ended. The relays leave the budget's last tasks to short calls, so that a peer that
// opens relays without end still has its pings answered. A call the budget or the system cannot give its
// threads is refused with code 8, and the daemon serves on. The arm stream holds no descriptor of
// its own: streams share the arm server's connection and gRPC's pollers.

#ifndef SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_
#define SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "cloud/arm_control.grpc.pb.h"
#include "cloud/arm_control.srv.h"
#include "support/budget.h"
#include "support/status.h"

namespace sysservd {

// Not copyable. GetVersion is left to the generated base (code 12).
class ArmControlProxyServer : public arm_control::ArmControlProxyServerServer {
 public:
  // Requests that may wait for the arm server before the cloud's stream is held back.
  static constexpr size_t kQueueCapacity = 1000;
  // The most of a request's text its log line shows.
  static constexpr size_t kLoggedRequestText = 2 << 10;
  // How long an ending relay waits for its pump before ending the call's context.
  static constexpr std::chrono::milliseconds kPumpGrace{1000};

  // `tasks` is the budget the relays' threads are taken from.
  ArmControlProxyServer(std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm,
                        std::shared_ptr<support::Budget> tasks);

  support::Status ArmControl(arm_control::ArmControlProxyServer_ArmControlServer& stream) override;

 private:
  std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm_;  // the arm-control server
  std::shared_ptr<support::Budget> tasks_;                             // of the relays' threads
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_
