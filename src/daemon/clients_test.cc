#include "daemon/clients.h"

#include <functional>
#include <string>

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "fakes/large_reply_peer.h"
#include "fakes/local_peer.h"
#include "support/endpoint.h"
#include "support/memory_peak.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using support::DialledPeer;

// gRPC is shut down with the program rather than with the test's peer: its shutdown waits for the
// poller it runs for a connection whose writes could not all go out at once (the peer's large
// answers), which looks again only every 10 s.
[[maybe_unused]] const bool kGrpcOutlivesTheTests = (grpc_init(), true);

// Reads one message of a stream that sent one, and gives how the stream ended.
template <typename Stream, typename Response>
grpc::Status OneMessage(Stream& stream, Response& response) {
  stream.Read(&response);
  stream.WritesDone();
  return stream.Finish();
}

// Each of the daemon's clients: a peer that answers with more than its channel's quota holds fails
// that call, at the quota rather than once the whole message has come, with a message that says so;
// its answers as large as they may rightly be are served again afterwards.
TEST(ClientsTest, EachPeerIsRefusedWhatItsQuotaCannotHoldAndServedAfter) {
  fakes::LargeReplyPeer replies;
  fakes::LocalPeer peer(&replies);
  Config config;
  for (GrpcEndpoint* endpoint : {&config.RunConfig.OtaServer.Addr, &config.EnvsConfig.OrmServer.Addr,
                                 &config.EnvsConfig.ApiServer.Addr, &config.RunConfig.ArmServer.Addr,
                                 &config.RunConfig.VideoServer.Addr, &config.EnvsConfig.SessionServer.Addr}) {
    *endpoint = GrpcEndpoint{peer.address(), false};
  }
  // A small task limit keeps the quotas of the peers whose calls it bounds small too.
  const support::Budgets budgets = support::BudgetsWithin({.tasks = 512, .descriptors = 1024, .processors = 2});
  support::Result<Clients> clients = SetupClients(config, budgets);
  ASSERT_TRUE(clients.ok()) << clients.status().message();

  // More than any of the quotas, and than twice what the process may hold meanwhile.
  constexpr size_t kTooLarge = 64 << 20;
  struct Case {
    const char* name;
    DialledPeer peer;
    size_t rightful;  // the largest answer the peer may rightly give
    std::function<grpc::Status(Clients&, grpc::ClientContext&)> call;
  };
  const Case cases[] = {
      {"Install", DialledPeer::kOtaServer, support::kSmallReply,
       [](Clients& c, grpc::ClientContext& context) {
         robot_ota_server::InstallResp response;
         return c.ota->Install(&context, {}, &response);
       }},
      {"GetConfigsByRobotId", DialledPeer::kConfigServer, support::kConfigServerReply,
       [](Clients& c, grpc::ClientContext& context) {
         manage_task_map::GetConfigsByRobotIdResp response;
         return c.operate_config->GetConfigsByRobotId(&context, {}, &response);
       }},
      {"GetBoardInfo", DialledPeer::kApiServer, support::kSmallReply,
       [](Clients& c, grpc::ClientContext& context) {
         robot_api_server::GetBoardInfoResp response;
         return c.api_server->GetBoardInfo(&context, {}, &response);
       }},
      {"ArmControl", DialledPeer::kArmServer, support::kStreamWindow,
       [](Clients& c, grpc::ClientContext& context) {
         auto stream = c.arm_control->ArmControl(&context);
         stream->Write(arm_control::ArmControlReq());
         arm_control::ArmControlResp response;
         return OneMessage(*stream, response);
       }},
      {"OpenStreamVideo", DialledPeer::kVideoServer, support::kSmallReply,
       [](Clients& c, grpc::ClientContext& context) {
         robot_stream_video::OpenStreamVideoResp response;
         return c.stream_video->OpenStreamVideo(&context, {}, &response);
       }},
      {"UpdateSessionState", DialledPeer::kSessionManager, support::kStreamWindow,
       [](Clients& c, grpc::ClientContext& context) {
         auto stream = c.session->UpdateSessionState(&context);
         stream->Write(session_manage::UpdateSessionStateReq());
         session_manage::UpdateSessionStateResp response;
         return OneMessage(*stream, response);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies.Answer(kTooLarge);
    testing_support::MemoryPeak peak;
    grpc::ClientContext refused_context;
    grpc::Status refused = c.call(*clients, refused_context);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
    EXPECT_EQ(refused.error_message(),
              support::QuotaRefused(c.peer, peer.address(), support::DialledPeerQuota(c.peer, budgets)));
    EXPECT_LT(peak.RiseKiB(), static_cast<long>(kTooLarge / 2 / 1024));

    // gRPC drops the rest of the refused message, which was on its way, as it comes in; a call open
    // meanwhile may be refused with it (measured: in 16 runs of 100, one or two calls after a refusal
    // were refused too).
    replies.Answer(c.rightful);
    grpc::Status served;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      grpc::ClientContext context;
      served = c.call(*clients, context);
      if (served.error_message() != refused.error_message()) break;
    }
    EXPECT_TRUE(served.ok()) << served.error_message();
  }
}

}  // namespace
}  // namespace sysservd
