#include "toolkit/rpc/errdetails.h"

#include <array>
#include <map>

#include "toolkit/util/json_reader.h"
#include "toolkit/util/json_text.h"
#include "toolkit/util/unicode.h"

namespace toolkit::errdetails {
namespace {

// Canonical gRPC status code names, by number.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};
constexpr int kUnimplemented = 12;
constexpr int kUnknown = 2;
constexpr std::string_view kNotImplemented = "NOT_IMPLEMENTED";

std::string CodeText(int32_t code) {
  if (code == kUnimplemented) return std::string(kNotImplemented);
  if (code >= 0 && code < static_cast<int32_t>(kCodeNames.size())) {
    return std::string(kCodeNames[code]);
  }
  return std::to_string(code);
}

int32_t CodeNumber(std::string_view text) {
  if (text.empty()) return 0;
  const std::string upper = util::ToUpper(text);
  for (size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == upper) return static_cast<int32_t>(i);
  }
  return upper == kNotImplemented ? kUnimplemented : kUnknown;
}

}  // namespace

std::string MarshalJSON(const rpc::TargetInfo& info) {
  std::string out = "{\"code\":";
  util::AppendJsonString(out, CodeText(info.code()));
  if (!info.message().empty()) {
    out += ",\"message\":";
    util::AppendJsonString(out, info.message());
  }
  if (!info.target().empty()) {
    out += ",\"target\":";
    util::AppendJsonString(out, info.target());
  }
  out += '}';
  return out;
}

support::Status UnmarshalJSON(std::string_view json, rpc::TargetInfo& info) {
  support::Result<std::map<std::string, std::string>> members = util::ReadTextObject(json);
  if (!members.ok()) return members.status();
  auto member = [&](const char* name) -> std::string {
    auto it = members->find(name);
    return it == members->end() ? std::string() : it->second;
  };
  info.set_code(CodeNumber(member("code")));
  info.set_message(member("message"));
  info.set_target(member("target"));
  return support::Status();
}

}  // namespace toolkit::errdetails
