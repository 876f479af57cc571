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
  auto channel = endpoint.GetGrpcConnection();
  ASSERT_TRUE(channel.ok()) << channel.status().message();
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_IDLE);
}

TEST(EndpointTest, RefusedTargetIsADialError) {
  auto channel = GrpcEndpoint{"ipv4:not-an-address", false}.GetGrpcConnection();
  ASSERT_FALSE(channel.ok());
  EXPECT_THAT(channel.status().message(), StartsWith("failed to dial gRPC server: "));
}

TEST(EndpointTest, CaBundleProblemsAreReported) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing", dir.File("missing.crt"), "unable to load ca-certificates: open " + dir.File("missing.crt")},
      {"not a certificate", dir.Write("junk.crt", "hello\n"),
       "unable to load ca-certificates: credentials: failed to append certificates"},
      {"broken certificate",
       dir.Write("broken.crt", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"),
       "unable to load ca-certificates: credentials: failed to append certificates"},
  };
  for (const Case& c : cases) {
    auto creds = TransportCredentials(true, c.path);
    ASSERT_FALSE(creds.ok()) << c.name;
    EXPECT_THAT(creds.status().message(), StartsWith(c.error)) << c.name;
  }
}

TEST(EndpointTest, SystemBundleGivesTlsCredentials) {
  if (!std::filesystem::exists(kCaBundlePath)) GTEST_SKIP() << "no system CA bundle here";
  auto channel = GrpcEndpoint{"localhost:443", true}.GetGrpcConnection();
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
