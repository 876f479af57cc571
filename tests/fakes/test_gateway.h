// TestGateway: the cloud's side of the reverse tunnel, for tests, benchmarks and trying the daemon
// by hand. It serves TunnelService on 127.0.0.1, accepts the robot's OpenReverseTunnel streams and
// lets the caller script ClientToServer frames and read the robot's ServerToClient frames, per
// stream id. It can also make whole calls through a tunnel (unary and streaming).

#ifndef SYSSERVD_TESTS_FAKES_TEST_GATEWAY_H_
#define SYSSERVD_TESTS_FAKES_TEST_GATEWAY_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>

#include "revtunnel/v1/tunnel.grpc.pb.h"
#include "rpc/metadata.h"
#include "support/status.h"

namespace fakes {

using namespace std::chrono_literals;
using revtunnel::v1::ClientToServer;
using revtunnel::v1::ServerToClient;

// One tunnel the robot opened. Thread-safe.
class GatewayTunnel {
 public:
  virtual ~GatewayTunnel() = default;

  // The request metadata the robot opened the tunnel with.
  virtual const rpc::Metadata& robot_metadata() const = 0;

  // Sends one frame to the robot.
  virtual void Send(const ClientToServer& frame) = 0;
  // Sends frames to the robot in one batch.
  virtual void SendAll(std::vector<ClientToServer> frames) = 0;
  // The robot's next frame on `stream_id` (-1: the settings frame), waiting up to `timeout`.
  virtual std::optional<ServerToClient> Next(int64_t stream_id, std::chrono::milliseconds timeout = 5s) = 0;
  // The robot's next response_message, more_response_data or close_stream frame on `stream_id`,
  // waiting up to `timeout`; the frames before it (headers, window updates) are dropped. Window
  // updates still count towards TakeWindow.
  virtual std::optional<ServerToClient> NextData(int64_t stream_id, std::chrono::milliseconds timeout) = 0;
  // Ends the tunnel with `status` (OK: as a gateway closing it normally).
  virtual void Close(const grpc::Status& status = grpc::Status::OK) = 0;
  // Waits until the robot's side ended the tunnel; true when it did within `timeout`.
  virtual bool WaitEnded(std::chrono::milliseconds timeout = 5s) = 0;
  // The gateway stops reading the robot's frames (its transport still answers pings), and reads
  // them again (not once it has closed the tunnel).
  virtual void StopReading() = 0;
  virtual void ResumeReading() = 0;

  // Frame helpers. On a stream opened with revision 1, SendMessage keeps within the window the
  // robot grants (65536 bytes at first, more with each of its window updates).
  void NewStream(int64_t id, const std::string& method, int revision = 1, uint32_t window = 65536,
                 const rpc::Metadata& headers = {});
  void SendMessage(int64_t id, const std::string& bytes, size_t chunk = 16384);
  void HalfClose(int64_t id);
  void Cancel(int64_t id);
  void WindowUpdate(int64_t id, uint32_t n);

  // Window bookkeeping of the robot's receive window on `id`: TrackWindow starts it (windowed or
  // not); TakeWindow waits until some is free and takes up to `wanted` bytes of it (0 on timeout).
  virtual void TrackWindow(int64_t id, bool windowed) = 0;
  virtual size_t TakeWindow(int64_t id, size_t wanted, std::chrono::milliseconds timeout = 10s) = 0;

  // A unary call through the tunnel on a fresh stream id: new_stream, the request, half_close,
  // then the robot's frames up to close_stream (window updates are answered under revision 1).
  // Gives the call's status; fills `response` on success.
  support::Status Call(const std::string& method, const google::protobuf::Message& request,
                       google::protobuf::Message* response, int revision = 1,
                       std::chrono::milliseconds timeout = 10s);

  // A streaming call: frames are sent and read by the caller through the methods above.
  int64_t NextStreamId();
  // Reads the robot's next whole response message on `id` (headers are skipped, window updates
  // answered). nullopt and `end` set when the call ended instead (with its status).
  std::optional<std::string> ReadMessage(int64_t id, support::Status* end,
                                         std::chrono::milliseconds timeout = 10s);
};

class TestGateway {
 public:
  struct Options {
    bool negotiate = true;     // answer "revtunnel-negotiate: on"
    // false: send the response headers only with the status that ends the tunnel, and then only
    // when they carry something (gRPC answers with trailers only otherwise)
    bool send_headers = true;
  };
  TestGateway();
  explicit TestGateway(Options options);
  ~TestGateway();

  // Listens on 127.0.0.1 (port 0 picks one).
  void Start(int port = 0);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops serving; open tunnels end.
  void Shutdown();

  // The next tunnel the robot opens, waiting up to `timeout`.
  std::shared_ptr<GatewayTunnel> Accept(std::chrono::milliseconds timeout = 10s);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A client stub for the TunnelService at `address`, plaintext.
std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> TunnelStub(const std::string& address);

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_TEST_GATEWAY_H_
