// Fuzz target: the version file of the configuration sync, which the daemon writes and reads again
// on its next run.
//
// Input: one byte of options, then the rest.
// - Options bit 0 clear: the rest is a list of texts, each a 2-byte little-endian length and that
//   many bytes (a cut-off last text is dropped), taken three at a time as a file name, an id and a
//   version; a later file name replaces an earlier one, as in the sync. (Two bytes, so that a file
//   name can be too long for an implicit key: more than 1024 characters once quoted and escaped.)
//   An input with a text that is not UTF-8 is rejected: the texts come from string fields of the
//   server's reply, which are UTF-8. The map must encode, and decode to exactly itself; and where
//   yaml-cpp's emitter alone, quoting only what YAML reads as another type, wrote a file that read
//   back, the bytes must be the same.
// - Options bit 0 set: the rest is a version file as found on disk (hand-edited, cut short,
//   anything). It must decode or be refused without a crash; the entries it decodes to with an id
//   and a version, written again, must read back as themselves.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "daemon/services/version_file.h"
#include "toolkit/util/unicode.h"

namespace fuzzing {

using sysservd::VersionRecord;
using Records = std::map<std::string, VersionRecord>;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool AllUtf8(const Records& records) {
  for (const auto& [name, record] : records) {
    if (!toolkit::util::IsValidUtf8(name) || !toolkit::util::IsValidUtf8(record.id) ||
        !toolkit::util::IsValidUtf8(record.version)) {
      return false;
    }
  }
  return true;
}

// The file as yaml-cpp's emitter alone wrote it before, quoting only what YAML would read as
// another type.
std::string EmitterAlone(const Records& records) {
  YAML::Emitter out;
  out.SetIndent(2);
  auto text = [&](const std::string& t) {
    if (sysservd::YamlReadsAsOtherType(t)) out << YAML::DoubleQuoted;
    out << t;
  };
  out << YAML::BeginMap;
  for (const auto& [name, record] : records) {
    out << YAML::Key;
    text(name);
    out << YAML::Value << YAML::BeginMap << YAML::Key << "id" << YAML::Value;
    text(record.id);
    out << YAML::Key << "version" << YAML::Value;
    text(record.version);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str(), out.size()) + "\n";
}

bool Decodes(const std::string& content, const Records& records) {
  auto decoded = sysservd::DecodeVersionFile(content);
  if (!decoded.ok() || decoded->size() != records.size()) return false;
  for (const auto& [name, record] : records) {
    auto entry = decoded->find(name);
    if (entry == decoded->end() || entry->second.id != record.id ||
        entry->second.version != record.version) {
      return false;
    }
  }
  return true;
}

void CheckRoundTrip(const Records& records) {
  support::Result<std::string> encoded = sysservd::EncodeVersionFile(records);
  if (!encoded.ok()) Fail("a map of UTF-8 texts did not encode", encoded.status().message());
  // A file that read back as written before keeps its bytes.
  const std::string before = EmitterAlone(records);
  if (Decodes(before, records) && before != *encoded) {
    Fail("a file that read back changed its form; it was", before);
  }
  if (!Decodes(*encoded, records)) Fail("what was written does not read back; it was", *encoded);
}

}  // namespace

// Builds a round-trip input from its entries (the seeds use it). Texts longer than 65535 bytes are
// cut.
std::string EncodeRecordsInput(const std::vector<std::vector<std::string>>& entries) {
  std::string input(1, '\0');
  for (const std::vector<std::string>& entry : entries) {
    for (const std::string& text : entry) {
      std::string_view cut = std::string_view(text).substr(0, 0xFFFF);
      input.push_back(static_cast<char>(cut.size() & 0xFF));
      input.push_back(static_cast<char>(cut.size() >> 8));
      input.append(cut);
    }
  }
  return input;
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzing;
  if (size == 0) return 0;
  const bool file_mode = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  Records records;
  if (file_mode) {
    auto decoded = sysservd::DecodeVersionFile(rest);
    if (!decoded.ok()) return 0;
    for (const auto& [name, entry] : *decoded) {
      if (entry.id && entry.version) records[name] = VersionRecord{*entry.id, *entry.version};
    }
    // What a file decodes to need not be UTF-8: its own bytes need not be.
    if (!AllUtf8(records)) return 0;
  } else {
    std::vector<std::string> texts;
    while (rest.size() >= 2) {
      const size_t length = static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8);
      if (rest.size() - 2 < length) break;
      texts.emplace_back(rest.substr(2, length));
      rest.remove_prefix(2 + length);
    }
    for (size_t i = 0; i + 3 <= texts.size(); i += 3) {
      records[texts[i]] = VersionRecord{texts[i + 1], texts[i + 2]};
    }
    if (!AllUtf8(records)) return -1;
  }
  CheckRoundTrip(records);
  return 0;
}
