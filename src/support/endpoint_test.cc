#include "support/endpoint.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env.h"
#include "support/test_files.h"

namespace support {
namespace {

using ::testing::StartsWith;
using testing_support::TempDir;

TEST(EndpointTest, PlaintextConnectionIsLazy) {
  // Nothing listens on port 1: making the connection must not touch the network.
  GrpcEndpoint endpoint{"127.0.0.1:1", false};
  auto channel = endpoint.GetGrpcConnection(DialledPeer::kApiServer, UnlimitedBudgets());
  ASSERT_TRUE(channel.ok()) << channel.status().message();
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_IDLE);
}

TEST(EndpointTest, RefusedTargetIsADialError) {
  auto channel =
      GrpcEndpoint{"ipv4:not-an-address", false}.GetGrpcConnection(DialledPeer::kApiServer, UnlimitedBudgets());
  ASSERT_FALSE(channel.ok());
  EXPECT_THAT(channel.status().message(), StartsWith("failed to dial gRPC server: "));
}

// A self-signed certificate, as PEM_write_bio_X509 writes it.
constexpr char kGoodCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBfjCCASWgAwIBAgIUBzCZg6kA79uGSSOGPPDVR1P/tTwwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJdGVzdC1yb290MCAXDTI2MTIxNDE4MTYwMVoYDzIxMjYxMTIw
MTgxNjAxWjAUMRIwEAYDVQQDDAl0ZXN0LXJvb3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARGWwan/NXdlJaWZj4otKNdA+kd1Vt1v5+3JXT/BaVtkmLvVuidBuCq
O2Xf6D0iQAN7WXbQwd5qUmJ5GEuhCpO9o1MwUTAdBgNVHQ4EFgQU6HJPwrX57y6S
WQtIs463Ri0J+0gwHwYDVR0jBBgwFoAU6HJPwrX57y6SWQtIs463Ri0J+0gwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiAs6zkBD20pq/+zyjxdpsQg
cTVsvvOO7aACx/iJ88apPAIgLsGHwivo0jPgw7sLtL/cluXjILB4WLr3+JiLW8nb
xfU=
-----END CERTIFICATE-----
)";

TEST(EndpointTest, CaBundleProblemsAreReported) {
  TempDir dir;
  const std::string good = kGoodCertificate;
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  // Blocks that do not end where they should: the certificate cut off halfway through a line, and
  // its BEGIN line and first four lines followed by an END line a dash short.
  const std::string truncated = good.substr(0, good.size() / 2) + "\n";
  size_t fifth_line_end = 0;
  for (int line = 0; line < 5; ++line) fifth_line_end = good.find('\n', fifth_line_end) + 1;
  const std::string bad_end = good.substr(0, fifth_line_end) + "----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // "" when credentials are made
    std::string roots = "";  // the certificates they trust
  };
  const Case cases[] = {
      {"missing", dir.File("missing.crt"), "unable to load ca-certificates: open " + dir.File("missing.crt")},
      {"not a certificate", dir.Write("junk.crt", "hello\n"),
       "unable to load ca-certificates: credentials: failed to append certificates"},
      {"broken certificate", dir.Write("broken.crt", broken),
       "unable to load ca-certificates: credentials: failed to append certificates"},
      // gRPC would stop at the broken block and trust nothing: it is handed the good one only.
      {"broken before good", dir.Write("mixed.crt", broken + good), "", good},
      // A block that does not end takes nothing with it: it is read on its own.
      {"truncated before good", dir.Write("truncated.crt", truncated + good), "", good},
      {"good, truncated, good", dir.Write("gap.crt", good + truncated + good), "", good + good},
      {"good, bad END line, good", dir.Write("bad-end.crt", good + bad_end + good), "",
       good + good},
      // Text around the blocks is skipped, and a block starts only at the beginning of a line.
      {"text between blocks",
       dir.Write("notes.crt", "# roots\n" + good + "\nnext:\n" + good + "end\n"), "", good + good},
      {"BEGIN within a line", dir.Write("inline.crt", good + "x" + good), "", good},
  };
  for (const Case& c : cases) {
    auto roots = RootCertificates(c.path);
    auto creds = TransportCredentials(true, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << c.name << ": " << creds.status().message();
      ASSERT_TRUE(roots.ok()) << c.name;
      EXPECT_EQ(*roots, c.roots) << c.name;
      continue;
    }
    ASSERT_FALSE(creds.ok()) << c.name;
    EXPECT_THAT(creds.status().message(), StartsWith(c.error)) << c.name;
    ASSERT_FALSE(roots.ok()) << c.name;
    EXPECT_EQ(roots.status().message(), creds.status().message()) << c.name;
  }
}

TEST(EndpointTest, SystemBundleGivesTlsCredentials) {
  if (!std::filesystem::exists(kCaBundlePath)) GTEST_SKIP() << "no system CA bundle here";
  auto channel = GrpcEndpoint{"localhost:443", true}.GetGrpcConnection(DialledPeer::kApiServer, UnlimitedBudgets());
  EXPECT_TRUE(channel.ok()) << channel.status().message();
}

TEST(EnvTest, FourEnvironmentsEachNamingItself) {
  const auto& table = env::Environments();
  ASSERT_EQ(table.size(), 4u);
  for (const char* name : {"TESTING", "STAGING0", "STAGING1", "QA"}) {
    ASSERT_TRUE(table.contains(name)) << name;
    const env::Endpoints& endpoints = table.at(name);
    EXPECT_EQ(endpoints.Env.String(), name);
    for (const std::string& target : {endpoints.TunnelGateway, endpoints.Ota, endpoints.ConfigManage,
                                      endpoints.MetaBackend, endpoints.ApiServer, endpoints.CustomerApiServer}) {
      EXPECT_TRUE(target.ends_with(":443")) << target;
    }
  }
}

}  // namespace
}  // namespace support
