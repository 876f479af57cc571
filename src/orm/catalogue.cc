#include "orm/catalogue.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/log.h"

namespace orm {
namespace {

using google::protobuf::Descriptor;

// Filled during static initialisation, read afterwards.
struct Registry {
  std::vector<const TwinInfo*> twins;
  std::vector<const ListHookInfo*> hooks;
};

// Set once the lookup tables are made; a registration after that would never be found.
std::atomic<bool> indexed{false};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: registrations may outlive main
  return *instance;
}

// The lookup tables, made on first use: a list hook's request name needs its descriptor, which is
// only asked for once static initialisation is over.
struct Index {
  std::map<std::string, const TwinInfo*, std::less<>> twins;
  std::map<std::string, const ListHookInfo*, std::less<>> hooks;
};

// Two twins of one record, or two hooks of one request, are a mistake of the build: which one a
// lookup found would depend on the link order.
const Index& index() {
  static const Index* instance = [] {
    auto* built = new Index;
    for (const TwinInfo* twin : registry().twins) {
      if (!built->twins.emplace(twin->record, twin).second) {
        support::log::Fatalf("two relational twins of {}", twin->record);
      }
    }
    for (const ListHookInfo* hook : registry().hooks) {
      const std::string& request = hook->request_type()->full_name();
      if (!built->hooks.emplace(request, hook).second) {
        support::log::Fatalf("two list hooks of {}", request);
      }
    }
    indexed = true;
    return built;
  }();
  return *instance;
}

template <typename T>
std::vector<const T*> Values(const std::map<std::string, const T*, std::less<>>& map) {
  std::vector<const T*> values;
  values.reserve(map.size());
  for (const auto& [name, value] : map) values.push_back(value);
  return values;
}

}  // namespace

namespace internal {

support::Status Unreadable(const Descriptor& expected, const google::protobuf::Message& given) {
  const std::string& type = given.GetDescriptor()->full_name();
  if (type != expected.full_name()) {
    return support::Status::Error(
        fmt::format("expected a {}, got a {}", expected.full_name(), type));
  }
  if (std::optional<std::string> field = convert::InvalidUtf8Field(given)) {
    return support::Status::Error(fmt::format(
        "cannot read the {} given: field {} holds text that is not UTF-8", type, *field));
  }
  return support::Status::Error(
      fmt::format("cannot read the {} given: it does not decode as one", type));
}

}  // namespace internal

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUuid: return "uuid";
    case Kind::kTime: return "time";
    case Kind::kDuration: return "duration";
    case Kind::kEnum: return "enum";
    case Kind::kBool: return "bool";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kFloat: return "float";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kMessage: return "message";
  }
  return "?";
}

const TwinInfo* FindTwin(std::string_view record_full_name) {
  auto it = index().twins.find(record_full_name);
  return it == index().twins.end() ? nullptr : it->second;
}

const ListHookInfo* FindListHook(std::string_view request_full_name) {
  auto it = index().hooks.find(request_full_name);
  return it == index().hooks.end() ? nullptr : it->second;
}

std::vector<const TwinInfo*> AllTwins() { return Values(index().twins); }
std::vector<const ListHookInfo*> AllListHooks() { return Values(index().hooks); }

const Descriptor* ListedRecord(const Descriptor& request) {
  const google::protobuf::FileDescriptor& file = *request.file();
  for (int s = 0; s < file.service_count(); ++s) {
    const google::protobuf::ServiceDescriptor& service = *file.service(s);
    for (int m = 0; m < service.method_count(); ++m) {
      if (service.method(m)->input_type() != &request) continue;
      const google::protobuf::FieldDescriptor* results =
          service.method(m)->output_type()->FindFieldByName("results");
      return results != nullptr ? results->message_type() : nullptr;
    }
  }
  return nullptr;
}

bool RegisterTwin(const TwinInfo& info) {
  if (indexed) {
    support::log::Fatalf("twin of {} registered after the catalogue was first used", info.record);
  }
  registry().twins.push_back(&info);
  return true;
}

bool RegisterListHook(const ListHookInfo& info) {
  if (indexed) {
    support::log::Fatalf("list hook {} registered after the catalogue was first used", info.name);
  }
  registry().hooks.push_back(&info);
  return true;
}

}  // namespace orm
