// Names our protoc plugins give what they generate from a schema file.

#ifndef SYSSERVD_TOOLS_PLUGIN_NAMES_H_
#define SYSSERVD_TOOLS_PLUGIN_NAMES_H_

#include <cctype>
#include <string>

#include <google/protobuf/descriptor.h>

namespace plugin {

// "cloud/robot_ping.proto" -> "cloud/robot_ping": the stem of every generated file's name.
inline std::string StripProto(const std::string& name) {
  return name.substr(0, name.size() - std::string(".proto").size());
}

// The C++ namespace of a schema's package: "a.b" -> "a::b".
inline std::string Namespace(const google::protobuf::FileDescriptor* file) {
  std::string ns;
  for (char c : file->package()) ns += c == '.' ? std::string("::") : std::string(1, c);
  return ns;
}

// The include guard of a generated header, "SYSSERVD_GEN_<STEM>_<SUFFIX>_H_" in capitals.
inline std::string HeaderGuard(const google::protobuf::FileDescriptor* file, const std::string& suffix) {
  std::string guard = "SYSSERVD_GEN_" + StripProto(file->name()) + "_" + suffix + "_H_";
  for (char& c : guard) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  }
  return guard;
}

}  // namespace plugin

#endif  // SYSSERVD_TOOLS_PLUGIN_NAMES_H_
