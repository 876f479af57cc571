// The version file: which id and version of every synchronised configuration file is on disk.
//
// One YAML mapping from a file's FileName to {id: <canonical UUID text>, version: <text>}, in
// block style with two-space indentation and keys in ascending byte order:
//
//   robot.yaml:
//     id: 0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90
//     version: "2"
//
// A text is written in double quotes when YAML would read it as another type (a number, a
// boolean, null, a date) or when its plain form would not read back as itself where it stands (a
// file name that begins with "--- ", a version that ends in a carriage return); every other text
// is written plain. A quoted text with a noncharacter (U+FFFF, ...) has every character outside
// printable ASCII escaped, and a file name too long for an implicit key once quoted and escaped is
// written as an explicit key ("? "). So every map of UTF-8 texts reads back as it was written. An
// empty set is "{}\n".

#ifndef SYSSERVD_DAEMON_SERVICES_VERSION_FILE_H_
#define SYSSERVD_DAEMON_SERVICES_VERSION_FILE_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/status.h"

namespace sysservd {

// The most the version file may hold, as read and as written. A set of thousands of files takes
// some hundred bytes each; the most a set can take is some six bytes for each byte of the reply it
// came in (a name of characters that are written escaped), and gRPC takes replies of at most
// 4 MiB. A version file that would be larger is not written, so every file the sync writes can be
// read back; what is larger (a device without end at the version file's path) is refused.
inline constexpr size_t kMaxVersionFileBytes = 32 << 20;

// What the sync records for one file.
struct VersionRecord {
  std::string id;       // canonical UUID text
  std::string version;
};

// An entry of the version file as read back. A member is empty when the key is missing, its value
// is not text (an unquoted 2 is a number), or the entry is not a mapping at all.
struct VersionEntry {
  std::optional<std::string> id;
  std::optional<std::string> version;
};

// True when YAML would resolve `text`, written as a plain scalar, to something other than a
// string (null, boolean, integer, float, timestamp or merge key, in YAML 1.1 or 1.2 spellings).
bool YamlReadsAsOtherType(std::string_view text);

// The file's bytes for `records` (FileName to record). An error when a text cannot be written so
// that it reads back (one that is not UTF-8), the whole would not read back as `records`, or it
// would be larger than kMaxVersionFileBytes.
support::Result<std::string> EncodeVersionFile(const std::map<std::string, VersionRecord>& records);

// Reads the file at `path`. An empty file (or one holding only comments) is an empty map; a file
// that does not parse, is not a mapping with text keys or is larger than kMaxVersionFileBytes is an
// error.
support::Result<std::map<std::string, VersionEntry>> ReadVersionsFile(const std::string& path);

// The same for bytes already read.
support::Result<std::map<std::string, VersionEntry>> DecodeVersionFile(std::string_view content);

}  // namespace sysservd

#endif  // SYSSERVD_DAEMON_SERVICES_VERSION_FILE_H_
