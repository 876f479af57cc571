// ArmControlProxyServer: relays the cloud's arm-control stream to the robot's arm-control server.
//
// Each ArmControl call opens its own stream to the arm server, on a relay context of its own made
// from the background context (so the arm stream does not inherit the tunnel call's deadline), and
// moves messages both ways unchanged: requests through a queue of up to 1000 waiting messages and a
// forwarder thread, responses through a pump thread. When either side ends, the relay context is
// cancelled, which cancels the arm stream; the arm server's side ends for the relay when the pump
// reaches its end, after every response sent before it. The call itself ends when the cloud's
// side of the stream ends; both threads have stopped by then.

#ifndef SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_
#define SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "cloud/arm_control.grpc.pb.h"
#include "cloud/arm_control.srv.h"
#include "support/status.h"

namespace sysservd {

// Not copyable. GetVersion is left to the generated base (code 12).
class ArmControlProxyServer : public arm_control::ArmControlProxyServerServer {
 public:
  // Requests that may wait for the arm server before the cloud's stream is held back.
  static constexpr size_t kQueueCapacity = 1000;
  // How long an ending relay waits for its pump before ending the call's context.
  static constexpr std::chrono::milliseconds kPumpGrace{1000};

  explicit ArmControlProxyServer(std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm);

  support::Status ArmControl(arm_control::ArmControlProxyServer_ArmControlServer& stream) override;

 private:
  std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm_;  // the arm-control server
};

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_ARM_RELAY_H_
