#include "rpc/reflection.h"

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "grpc/reflection/v1/reflection.srv.h"
#include "support/descriptors.h"

namespace rpc {

namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using support::Code;
using support::Result;

class ReflectionService : public v1::ServerReflectionServer {
 public:
  explicit ReflectionService(std::weak_ptr<ServiceRegistrar> registrar)
      : registrar_(std::move(registrar)) {}

  Status ServerReflectionInfo(v1::ServerReflection_ServerReflectionInfoServer& stream) override {
    std::set<std::string> sent;  // files this stream has handed out
    while (true) {
      v1::ServerReflectionRequest request;
      Status received = stream.Recv(&request);
      if (IsEndOfStream(received)) return Status();
      if (!received.ok()) return received;

      v1::ServerReflectionResponse response;
      response.set_valid_host(request.host());
      *response.mutable_original_request() = request;
      switch (request.message_request_case()) {
        case v1::ServerReflectionRequest::kFileByFilename:
          Answer(FileByName(request.file_by_filename()), sent, response);
          break;
        case v1::ServerReflectionRequest::kFileContainingSymbol:
          Answer(FileBySymbol(request.file_containing_symbol()), sent, response);
          break;
        case v1::ServerReflectionRequest::kFileContainingExtension:
          Answer(FileByExtension(request.file_containing_extension()), sent, response);
          break;
        case v1::ServerReflectionRequest::kAllExtensionNumbersOfType:
          ExtensionNumbers(request.all_extension_numbers_of_type(), response);
          break;
        case v1::ServerReflectionRequest::kListServices:
          ListServices(response);
          break;
        default:
          return Status(Code::kInvalidArgument, "invalid MessageRequest: " + request.ShortDebugString());
      }
      if (Status sent_response = stream.Send(response); !sent_response.ok()) return sent_response;
    }
  }

 private:
  static const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

  static support::Result<const FileDescriptor*> FileByName(const std::string& name) {
    const FileDescriptor* file = Pool().FindFileByName(name);
    if (file == nullptr) return Status(Code::kNotFound, "file not found: " + name);
    return file;
  }

  static support::Result<const FileDescriptor*> FileBySymbol(const std::string& symbol) {
    const FileDescriptor* file = Pool().FindFileContainingSymbol(symbol);
    if (file == nullptr) return Status(Code::kNotFound, "symbol not found: " + symbol);
    return file;
  }

  static support::Result<const FileDescriptor*> FileByExtension(const v1::ExtensionRequest& request) {
    const auto* type = Pool().FindMessageTypeByName(request.containing_type());
    const auto* extension =
        type != nullptr ? Pool().FindExtensionByNumber(type, request.extension_number()) : nullptr;
    if (extension == nullptr) {
      return Status(Code::kNotFound, fmt::format("extension not found: {} {}", request.containing_type(),
                                                 request.extension_number()));
    }
    return extension->file();
  }

  // The file and, breadth first, its imports that this stream has not sent yet. The requested
  // file itself always goes, even when it was sent before.
  static void Answer(const support::Result<const FileDescriptor*>& found, std::set<std::string>& sent,
                     v1::ServerReflectionResponse& response) {
    if (!found.ok()) return Error(found.status(), response);
    auto* files = response.mutable_file_descriptor_response();
    std::deque<const FileDescriptor*> queue{*found};
    while (!queue.empty()) {
      const FileDescriptor* file = queue.front();
      queue.pop_front();
      bool first = files->file_descriptor_proto_size() == 0;
      if (first || !sent.contains(file->name())) {
        sent.insert(file->name());
        support::FileProtoWithJsonNames(*file).SerializeToString(files->add_file_descriptor_proto());
      }
      for (int i = 0; i < file->dependency_count(); ++i) queue.push_back(file->dependency(i));
    }
  }

  static void ExtensionNumbers(const std::string& type_name, v1::ServerReflectionResponse& response) {
    const auto* type = Pool().FindMessageTypeByName(type_name);
    if (type == nullptr) return Error(Status(Code::kNotFound, "type not found: " + type_name), response);
    std::vector<const google::protobuf::FieldDescriptor*> extensions;
    Pool().FindAllExtensions(type, &extensions);
    std::vector<int32_t> numbers;
    for (const auto* extension : extensions) numbers.push_back(extension->number());
    std::sort(numbers.begin(), numbers.end());
    auto* answer = response.mutable_all_extension_numbers_response();
    answer->set_base_type_name(type_name);
    for (int32_t number : numbers) answer->add_extension_number(number);
  }

  void ListServices(v1::ServerReflectionResponse& response) const {
    auto* list = response.mutable_list_services_response();
    if (auto registrar = registrar_.lock()) {
      for (const auto& [name, info] : registrar->GetServiceInfo()) list->add_service()->set_name(name);
    }
  }

  static void Error(const Status& status, v1::ServerReflectionResponse& response) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int32_t>(status.code()));
    error->set_error_message(status.message());
  }

  std::weak_ptr<ServiceRegistrar> registrar_;
};

}  // namespace

void RegisterReflectionService(const std::shared_ptr<ServiceRegistrar>& registrar) {
  v1::RegisterServerReflectionServer(*registrar, std::make_shared<ReflectionService>(registrar));
}

}  // namespace rpc
