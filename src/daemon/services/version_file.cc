#include "daemon/services/version_file.h"

#include <algorithm>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/files.h"

namespace sysservd {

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

// How a text is written: in the form the emitter picks for it (plain unless the text cannot be a
// plain scalar at all), or in double quotes. A file name whose quoted form is too long for an
// implicit key (yaml-cpp reads no simple key beyond 1024 characters, while its emitter gives a
// key the explicit form "? " only when the text itself is that long) is written as an explicit
// key as well.
enum class Form { kPicked, kQuoted, kQuotedExplicitKey };

struct Forms {
  Form name = Form::kPicked;
  Form id = Form::kPicked;
  Form version = Form::kPicked;
};

void EmitText(YAML::Emitter& out, const std::string& text, Form form) {
  if (form != Form::kPicked) out << YAML::DoubleQuoted;
  out << text;
}

void EmitEntry(YAML::Emitter& out, const std::string& name, const VersionRecord& record,
               const Forms& forms) {
  if (forms.name == Form::kQuotedExplicitKey) out << YAML::LongKey;
  out << YAML::Key;
  EmitText(out, name, forms.name);
  out << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "id" << YAML::Value;
  EmitText(out, record.id, forms.id);
  out << YAML::Key << "version" << YAML::Value;
  EmitText(out, record.version, forms.version);
  out << YAML::EndMap;
}

// The file's bytes for `records`, each entry in the forms `forms_of` gives it.
template <typename FormsOf>
Result<std::string> Emit(const std::map<std::string, VersionRecord>& records, FormsOf forms_of) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  for (const auto& [name, record] : records) EmitEntry(out, name, record, forms_of(name, record));
  out << YAML::EndMap;
  if (!out.good()) return Status::Error("encode version file: " + out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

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

// The form of a text where it stands (`member` of an entry): the first that reads back as the
// text, decided by the round trip itself, with the text alone in an entry in that place (the
// other texts plain ones that read back anywhere). The form the emitter picks comes first unless
// YAML would resolve the text to another type; it can fail for reasons of its own (a file name
// that begins with a document marker "--- " or "... ", a version that ends in a carriage return).
// The last form is the answer when none reads back; the whole file is checked afterwards.
Form FormOf(const std::string& text, Form Forms::*member) {
  const std::string other = "x";
  const std::map<std::string, VersionRecord> probe = {
      {member == &Forms::name ? text : other,
       {member == &Forms::id ? text : other, member == &Forms::version ? text : other}}};
  std::vector<Form> candidates = {Form::kPicked, Form::kQuoted};
  if (member == &Forms::name) candidates.push_back(Form::kQuotedExplicitKey);
  if (YamlReadsAsOtherType(text)) candidates.erase(candidates.begin());
  for (Form form : candidates) {
    Forms forms;
    forms.*member = form;
    Result<std::string> encoded = Emit(probe, [&](const auto&, const auto&) { return forms; });
    if (encoded.ok() && ReadsBackAs(*encoded, probe)) return form;
  }
  return candidates.back();
}

Forms FormsOf(const std::string& name, const VersionRecord& record) {
  return {FormOf(name, &Forms::name), FormOf(record.id, &Forms::id),
          FormOf(record.version, &Forms::version)};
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
  Result<std::string> encoded = Emit(records, FormsOf);
  // The whole file must read back as written: a file that the next run cannot read would stop
  // every scheduled sync from then on.
  if (encoded.ok() && !ReadsBackAs(*encoded, records)) {
    return Status::Error("encode version file: it would not read back as written");
  }
  return encoded;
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
  Result<std::string> content = support::ReadWholeFile(path);
  if (!content.ok()) return content.status();
  return DecodeVersionFile(*content);
}

}  // namespace sysservd
