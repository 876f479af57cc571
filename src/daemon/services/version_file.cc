#include "daemon/services/version_file.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "support/files.h"
#include "toolkit/util/unicode.h"

namespace sysservd {

namespace util = toolkit::util;
using support::Result;
using support::Status;

namespace {

// Tags yaml-cpp gives scalars: "?" to plain ones (type still to be resolved), "!" to quoted and
// block ones (always text).
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kQuotedTag = "!";
constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

std::optional<std::string> TextOf(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == kQuotedTag || tag == kStringTag) return node.Scalar();
  if (tag == kPlainTag && !YamlReadsAsOtherType(node.Scalar())) return node.Scalar();
  return std::nullopt;
}

// Matches a whole text against the plain-scalar forms of YAML's numbers and dates.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // [-+]? (0b[01_]+ | 0o[0-7_]+ | 0x[0-9a-fA-F_]+ | [0-9][0-9_]*)
  bool Integer() {
    Sign();
    if (Take("0b")) return Many("01_") && AtEnd();
    if (Take("0x")) return Many("0123456789abcdefABCDEF_") && AtEnd();
    if (Take("0o")) return Many("01234567_") && AtEnd();
    if (!Digit()) return false;
    Many("0123456789_");
    return AtEnd();
  }

  // [-+]? (\.[0-9]+ | [0-9][0-9_]* (\.[0-9_]*)?) ([eE][-+]?[0-9]+)?
  bool Float() {
    Sign();
    if (Take(".")) {
      if (!Many("0123456789")) return false;
    } else {
      if (!Digit()) return false;
      Many("0123456789_");
      if (Take(".")) Many("0123456789_");
    }
    if (Take("e") || Take("E")) {
      Sign();
      if (!Many("0123456789")) return false;
    }
    return AtEnd();
  }

  // [-+]? [0-9][0-9_]* (:[0-5]?[0-9])+ (\.[0-9_]*)?
  bool Sexagesimal() {
    Sign();
    if (!Digit()) return false;
    Many("0123456789_");
    int groups = 0;
    while (Take(":")) {
      if (!Digit()) return false;
      // a second digit only after 0-5
      if (Peek() >= '0' && Peek() <= '9' && text_[pos_ - 1] <= '5') pos_++;
      groups++;
    }
    if (groups == 0) return false;
    if (Take(".")) Many("0123456789_");
    return AtEnd();
  }

  // yyyy-m[m]-d[d] ([Tt]|[ \t]+) h[h]:mm:ss (\.[0-9]*)? ([ \t]* (Z | [-+]h[h](:mm)?))?
  bool Timestamp() {
    if (!Digits(4, 4) || !Take("-") || !Digits(1, 2) || !Take("-") || !Digits(1, 2)) return false;
    if (AtEnd()) return true;
    if (!Take("T") && !Take("t") && !Many(" \t")) return false;
    if (!Digits(1, 2) || !Take(":") || !Digits(2, 2) || !Take(":") || !Digits(2, 2)) return false;
    if (Take(".")) Many("0123456789");
    Many(" \t");
    if (Take("Z")) return AtEnd();
    if (Take("+") || Take("-")) {
      if (!Digits(1, 2)) return false;
      if (Take(":") && !Digits(2, 2)) return false;
    }
    return AtEnd();
  }

 private:
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Take(std::string_view prefix) {
    if (text_.substr(pos_, prefix.size()) != prefix) return false;
    pos_ += prefix.size();
    return true;
  }
  void Sign() {
    if (Peek() == '+' || Peek() == '-') pos_++;
  }
  bool Digit() {
    if (Peek() < '0' || Peek() > '9') return false;
    pos_++;
    return true;
  }
  // At least `min` and at most `max` digits.
  bool Digits(int min, int max) {
    int count = 0;
    while (count < max && Digit()) count++;
    return count >= min;
  }
  // One or more characters of `set`.
  bool Many(std::string_view set) {
    size_t start = pos_;
    while (!AtEnd() && set.find(text_[pos_]) != std::string_view::npos) pos_++;
    return pos_ > start;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The forms a text can take in the file, in the order they are tried: the one yaml-cpp's emitter
// picks for it (plain unless the text cannot be a plain scalar at all), the emitter's double
// quotes, and double quotes with every character outside printable ASCII escaped. In double
// quotes the emitter writes a noncharacter (U+FFFF, U+FDD0, ...) as U+FFFD: the last form carries
// those where quotes are needed.
enum class Form { kPicked, kQuoted, kEscaped };

// `text` as a scalar in `form`; nothing when the emitter refuses it.
std::optional<std::string> Scalar(const std::string& text, Form form) {
  if (form == Form::kEscaped) {
    std::string out = "\"";
    for (std::string_view rest = text; !rest.empty();) {
      const util::Rune rune = util::DecodeRune(rest);
      if (!rune.valid()) return std::nullopt;
      if (rune.rune == '"' || rune.rune == '\\') {
        out += '\\';
        out += static_cast<char>(rune.rune);
      } else if (rune.rune >= 0x20 && rune.rune < 0x7F) {
        out += static_cast<char>(rune.rune);
      } else if (rune.rune <= 0xFFFF) {
        out += fmt::format("\\u{:04X}", static_cast<uint32_t>(rune.rune));
      } else {
        out += fmt::format("\\U{:08X}", static_cast<uint32_t>(rune.rune));
      }
      rest.remove_prefix(rune.size);
    }
    return out + '"';
  }
  YAML::Emitter out;
  if (form == Form::kQuoted) out << YAML::DoubleQuoted;
  out << text;
  if (!out.good()) return std::nullopt;
  return std::string(out.c_str(), out.size());
}

// How a text stands in its entry: the file name, the id or the version.
enum class Place { kName, kId, kVersion };

// One entry of the file, its texts as scalars. A file name too long for an implicit key is
// written as an explicit one ("? name"): yaml-cpp reads no implicit key of more than 1024
// characters, quotes and escapes included.
struct Entry {
  std::string name;
  bool explicit_key = false;
  std::string id;
  std::string version;

  std::string& At(Place place) {
    return place == Place::kName ? name : place == Place::kId ? id : version;
  }

  // The entry as the emitter writes a block mapping, with two-space indentation.
  std::string Text() const {
    return (explicit_key ? "? " + name + "\n: " : name + ":\n  ") + "id: " + id +
           "\n  version: " + version + "\n";
  }
};

// True when `content` decodes to exactly `records`, every id and version as text.
bool ReadsBackAs(const std::string& content, const std::map<std::string, VersionRecord>& records) {
  Result<std::map<std::string, VersionEntry>> decoded = DecodeVersionFile(content);
  return decoded.ok() &&
         std::equal(decoded->begin(), decoded->end(), records.begin(), records.end(),
                    [](const auto& entry, const auto& record) {
                      return entry.first == record.first && entry.second.id == record.second.id &&
                             entry.second.version == record.second.version;
                    });
}

// Writes `text` into `entry` at `place` in the first of its forms that reads back as the text,
// decided by the round trip itself, with the text alone in an entry in that place (the other
// texts plain ones that read back anywhere). The form the emitter picks comes first, unless YAML
// would resolve the text to another type (a number, a boolean, null, a date); it can fail for
// reasons of its own (a file name that begins with a document marker "--- " or "... ", a version
// that ends in a carriage return). A file name tries every form as an implicit key first. Returns
// false when no form reads back.
bool FillIn(Entry& entry, Place place, const std::string& text) {
  constexpr char kOther[] = "x";
  const std::map<std::string, VersionRecord> probe = {
      {place == Place::kName ? text : kOther,
       {place == Place::kId ? text : kOther, place == Place::kVersion ? text : kOther}}};
  std::vector<Form> forms = {Form::kPicked, Form::kQuoted, Form::kEscaped};
  if (YamlReadsAsOtherType(text)) forms.erase(forms.begin());
  for (bool explicit_key : {false, true}) {
    if (explicit_key && place != Place::kName) break;
    for (Form form : forms) {
      std::optional<std::string> scalar = Scalar(text, form);
      if (!scalar) continue;
      Entry trial{kOther, explicit_key, kOther, kOther};
      trial.At(place) = *scalar;
      if (ReadsBackAs(trial.Text(), probe)) {
        entry.explicit_key |= explicit_key;
        entry.At(place) = std::move(*scalar);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool YamlReadsAsOtherType(std::string_view text) {
  static const std::set<std::string_view> kWords = {
      // null
      "", "~", "null", "Null", "NULL",
      // booleans (YAML 1.2 and the older 1.1 spellings)
      "true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES", "n", "N",
      "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
      // special floats
      ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
      ".NaN", ".NAN",
      // merge and value keys
      "<<", "="};
  if (kWords.count(text) != 0) return true;
  return Scanner(text).Integer() || Scanner(text).Float() || Scanner(text).Sexagesimal() ||
         Scanner(text).Timestamp();
}

Result<std::string> EncodeVersionFile(const std::map<std::string, VersionRecord>& records) {
  if (records.empty()) return std::string("{}\n");
  std::string content;
  for (const auto& [name, record] : records) {
    Entry entry;
    if (!FillIn(entry, Place::kName, name) || !FillIn(entry, Place::kId, record.id) ||
        !FillIn(entry, Place::kVersion, record.version)) {
      return Status::Error("encode version file: a text that YAML cannot carry");
    }
    content += entry.Text();
  }
  // The whole file must read back as written, within the bound it is read with: a file that the
  // next run cannot read would stop every scheduled sync from then on.
  if (content.size() > kMaxVersionFileBytes) {
    return Status::Error(fmt::format("encode version file: {} bytes, more than the {} it may hold",
                                     content.size(), kMaxVersionFileBytes));
  }
  if (!ReadsBackAs(content, records)) {
    return Status::Error("encode version file: it would not read back as written");
  }
  return content;
}

Result<std::map<std::string, VersionEntry>> DecodeVersionFile(std::string_view content) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& error) {
    return Status::Error(error.what());
  }
  std::map<std::string, VersionEntry> entries;
  if (root.IsNull() || !root.IsDefined()) return entries;
  if (!root.IsMap()) return Status::Error("version file is not a YAML mapping");
  for (const auto& pair : root) {
    if (!pair.first.IsScalar()) return Status::Error("version file has a key that is not text");
    VersionEntry entry;
    if (pair.second.IsMap()) {
      for (const auto& field : pair.second) {
        if (!field.first.IsScalar()) continue;
        if (field.first.Scalar() == "id") entry.id = TextOf(field.second);
        if (field.first.Scalar() == "version") entry.version = TextOf(field.second);
      }
    }
    entries[pair.first.Scalar()] = std::move(entry);
  }
  return entries;
}

Result<std::map<std::string, VersionEntry>> ReadVersionsFile(const std::string& path) {
  Result<std::string> content = support::ReadWholeFile(path, kMaxVersionFileBytes);
  if (!content.ok()) return content.status();
  return DecodeVersionFile(*content);
}

}  // namespace sysservd
