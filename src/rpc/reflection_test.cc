#include "rpc/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "fakes/echo_service.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "rpc/grpc_host.h"

namespace rpc {
namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::FileDescriptorProto;

// A reflection client on one stream, keeping every file it was sent.
class ReflectionClient {
 public:
  explicit ReflectionClient(v1::ServerReflection::Stub& stub) : stream_(stub.ServerReflectionInfo(&context_)) {}
  ~ReflectionClient() {
    stream_->WritesDone();
    stream_->Finish();
  }

  v1::ServerReflectionResponse Ask(const v1::ServerReflectionRequest& request) {
    EXPECT_TRUE(stream_->Write(request));
    v1::ServerReflectionResponse response;
    EXPECT_TRUE(stream_->Read(&response));
    for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      FileDescriptorProto file;
      EXPECT_TRUE(file.ParseFromString(bytes));
      received_.emplace(file.name(), file);
    }
    return response;
  }

  v1::ServerReflectionResponse Symbol(const std::string& symbol) {
    v1::ServerReflectionRequest request;
    request.set_file_containing_symbol(symbol);
    return Ask(request);
  }
  v1::ServerReflectionResponse File(const std::string& name) {
    v1::ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return Ask(request);
  }

  const std::map<std::string, FileDescriptorProto>& received() const { return received_; }

  // Builds every received file into a fresh pool: succeeds only if every import was sent too.
  void ExpectAllBuild() const {
    google::protobuf::SimpleDescriptorDatabase database;
    for (const auto& [name, file] : received_) database.Add(file);
    google::protobuf::DescriptorPool pool(&database);
    for (const auto& [name, file] : received_) {
      EXPECT_NE(pool.FindFileByName(name), nullptr) << name;
      for (const auto& message : file.message_type()) {
        for (const auto& field : message.field()) {
          EXPECT_TRUE(field.has_json_name()) << name << " " << message.name() << "." << field.name();
        }
      }
    }
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::ServerReflectionRequest, v1::ServerReflectionResponse>> stream_;
  std::map<std::string, FileDescriptorProto> received_;
};

class ReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpctest::RegisterEchoServer(*host_, std::make_shared<fakes::EchoService>());
    RegisterReflectionService(host_);
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    stub_ = v1::ServerReflection::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(host_->port()), grpc::InsecureChannelCredentials()));
  }

  std::shared_ptr<GrpcServerHost> host_ = std::make_shared<GrpcServerHost>();
  std::unique_ptr<v1::ServerReflection::Stub> stub_;
};

TEST_F(ReflectionTest, WalksFromTheServiceListToEveryFile) {
  ReflectionClient client(*stub_);
  v1::ServerReflectionRequest list;
  list.set_list_services("*");
  list.set_host("robot");
  v1::ServerReflectionResponse listed = client.Ask(list);
  EXPECT_EQ(listed.valid_host(), "robot");
  EXPECT_EQ(listed.original_request().list_services(), "*");
  std::vector<std::string> names;
  for (const auto& service : listed.list_services_response().service()) names.push_back(service.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "rpctest.Echo"}));

  for (const std::string& name : names) {
    v1::ServerReflectionResponse response = client.Symbol(name);
    ASSERT_TRUE(response.has_file_descriptor_response()) << name;
  }
  EXPECT_TRUE(client.received().contains("rpctest/echo.proto"));
  EXPECT_TRUE(client.received().contains("grpc/reflection/v1/reflection.proto"));
  client.ExpectAllBuild();

  // A file already sent on this stream is sent again when asked for, but its imports are not.
  const std::string with_imports = "cloud/robot_ping.proto";
  ASSERT_GT(client.File(with_imports).file_descriptor_response().file_descriptor_proto_size(), 1);
  v1::ServerReflectionResponse again = client.File(with_imports);
  ASSERT_EQ(again.file_descriptor_response().file_descriptor_proto_size(), 1);
  FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(again.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), with_imports);
}

TEST_F(ReflectionTest, EverySchemaOfTheProcessCanBeFetched) {
  const char* const names[] = {
#include "schema_names.inc"
  };
  ReflectionClient client(*stub_);
  for (const char* name : names) {
    v1::ServerReflectionResponse response = client.File(name);
    EXPECT_TRUE(response.has_file_descriptor_response()) << name;
  }
  client.ExpectAllBuild();
  const FileDescriptorProto& version = client.received().at("utils/service_version.proto");
  EXPECT_EQ(version.extension(0).json_name(), "serviceVersion");
}

TEST_F(ReflectionTest, ExtensionsAndUnknownNames) {
  ReflectionClient client(*stub_);
  v1::ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type("google.protobuf.ServiceOptions");
  v1::ServerReflectionResponse listed = client.Ask(numbers);
  const auto& found = listed.all_extension_numbers_response().extension_number();
  EXPECT_NE(std::find(found.begin(), found.end(), 50592), found.end());
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));

  v1::ServerReflectionRequest extension;
  extension.mutable_file_containing_extension()->set_containing_type("google.protobuf.ServiceOptions");
  extension.mutable_file_containing_extension()->set_extension_number(50592);
  v1::ServerReflectionResponse file = client.Ask(extension);
  ASSERT_TRUE(file.has_file_descriptor_response());
  FileDescriptorProto first;
  first.ParseFromString(file.file_descriptor_response().file_descriptor_proto(0));
  EXPECT_EQ(first.name(), "utils/service_version.proto");

  v1::ServerReflectionRequest unknown_extension = extension;
  unknown_extension.mutable_file_containing_extension()->set_extension_number(1);
  for (const v1::ServerReflectionResponse& response :
       {client.File("nope.proto"), client.Symbol("nope.Nope"), client.Ask(unknown_extension)}) {
    ASSERT_TRUE(response.has_error_response());
    EXPECT_EQ(response.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  }
  v1::ServerReflectionRequest unknown_type;
  unknown_type.set_all_extension_numbers_of_type("nope.Nope");
  EXPECT_EQ(client.Ask(unknown_type).error_response().error_code(),
            static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace rpc
