// protoc plugin: the relational twins of records. A record is a message whose `(orm.opts)` has
// `ormable` set; for each record X of a schema x.proto it writes, into x.orm.h and x.orm.cc:
//   - XORM, one member per column, ordered by member name; its fixed TableName(); the
//     field-by-field conversions FieldsFromRecord / FieldsToRecord (orm::ToORM and orm::ToPB add
//     the hooks) and ToRow();
//   - orm::TwinOf<X>;
//   - the twin's entry in the catalogue (orm/catalogue.h): table, columns, tags and kinds.
//
// Everything is derived from the descriptors and their ORM options, except what the parameter
// `tables=<file>` names: the table of each record (a fixed contract), and the sub-message columns
// that hold NULL rather than an empty byte string when their message is absent. Lines of that
// file: "<record full name> <table> [null=<Field>,<Field>...]"; '#' starts a comment.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options/orm.pb.h"
#include "plugin_names.h"
#include "protoc-gen-orm/naming.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;
using Vars = std::map<std::string, std::string>;
using plugin::Namespace;
using plugin::StripProto;

struct TableEntry {
  std::string table;
  std::set<std::string> null_when_absent;  // members of sub-message columns
};
using Tables = std::map<std::string, TableEntry>;

// What a column holds: orm::Kind (orm/catalogue.h), whose enumerators the generated catalogue
// entries name.
enum class Kind {
  kUuid,
  kTime,
  kDuration,
  kEnum,
  kBool,
  kInt32,
  kInt64,
  kFloat,
  kText,
  kBytes,
  kMessage,
};

// How a column of a kind is written in the generated code. The statements and the value are
// printed with ColumnVars: $member$ is the twin's member, $field$ the record field's accessor name
// ($null$ and $enum$ as ColumnVars gives them).
struct KindCode {
  const char* enumerator;   // in orm::Kind
  const char* type;         // the member's C++ type
  const char* init;         // its initialiser: scalars start at zero
  const char* from_record;  // FieldsFromRecord's statement, which may return an error
  const char* to_record;    // FieldsToRecord's statement, likewise
  const char* value;        // the orm::Value that ToRow gives
};

KindCode CodeOf(Kind kind) {
  constexpr const char* kScalar = " = {}";
  constexpr const char* kCopyIn = "  twin.$member$ = message.$field$();\n";
  constexpr const char* kCopyOut = "  message.set_$field$($member$);\n";
  constexpr const char* kNumber = "::orm::Value(int64_t{$member$})";
  constexpr const char* kNullable = "::orm::convert::NullableValue($member$)";
  switch (kind) {
    case Kind::kUuid:
      return {.enumerator = "kUuid",
              .type = "::support::ormtype::UUID",
              .init = "",
              .from_record = "  if (::support::Status s = ::orm::convert::UuidToColumn("
                             "message.has_$field$() ? &message.$field$() : nullptr, "
                             "twin.$member$); !s.ok()) return s;\n",
              .to_record = "  *message.mutable_$field$() = "
                           "::orm::convert::UuidFromColumn($member$);\n",
              .value = "::orm::convert::UuidValue($member$)"};
    case Kind::kTime:
      return {.enumerator = "kTime",
              .type = "::orm::NullTime",
              .init = "",
              .from_record = "  twin.$member$ = ::orm::convert::TimeToColumn("
                             "message.has_$field$() ? &message.$field$() : nullptr);\n",
              .to_record = "  if ($member$) *message.mutable_$field$() = "
                           "::orm::TimestampOf(*$member$);\n",
              .value = kNullable};
    case Kind::kDuration:
      return {.enumerator = "kDuration",
              .type = "::orm::NullDuration",
              .init = "",
              .from_record = "  twin.$member$ = ::orm::convert::DurationToColumn("
                             "message.has_$field$() ? &message.$field$() : nullptr);\n",
              .to_record = "  if ($member$) *message.mutable_$field$() = "
                           "::orm::DurationOf(*$member$);\n",
              .value = kNullable};
    case Kind::kMessage:
      return {.enumerator = "kMessage",
              .type = "::orm::NullBytes",
              .init = "",
              .from_record = "  if (::support::Status s = ::orm::convert::MessageToColumn("
                             "message.has_$field$() ? &message.$field$() : nullptr, $null$, "
                             "twin.$member$); !s.ok()) return s;\n",
              .to_record = "  if (::support::Status s = ::orm::convert::MessageFromColumn("
                           "$member$, *message.mutable_$field$()); !s.ok()) return s;\n",
              .value = "::orm::convert::MessageValue($member$)"};
    case Kind::kEnum:
      return {"kEnum", "int32_t", kScalar, kCopyIn,
              "  message.set_$field$(static_cast<$enum$>($member$));\n", kNumber};
    case Kind::kBool:
      return {"kBool", "bool", kScalar, kCopyIn, kCopyOut, "::orm::Value($member$)"};
    case Kind::kInt32:
      return {"kInt32", "int32_t", kScalar, kCopyIn, kCopyOut, kNumber};
    case Kind::kInt64:
      return {"kInt64", "int64_t", kScalar, kCopyIn, kCopyOut, kNumber};
    case Kind::kFloat:
      return {"kFloat", "float", kScalar, kCopyIn, kCopyOut, "::orm::Value(double{$member$})"};
    case Kind::kText:
      return {"kText", "std::string", "", kCopyIn, kCopyOut, "::orm::Value(::orm::Text{$member$})"};
    case Kind::kBytes:
      return {"kBytes", "std::string", "", kCopyIn, kCopyOut,
              "::orm::Value(::orm::Bytes{$member$})"};
  }
  return {"", "", "", "", "", ""};
}

// One column of a twin.
struct Column {
  const FieldDescriptor* field;
  std::string member;        // "CustomerId"
  std::string name;          // "customer_id"
  std::string tag;           // "" when none
  std::optional<Kind> kind;  // none: the field has no column
  bool null_when_absent = false;
};

struct Twin {
  const Descriptor* record;
  std::string name;   // "OperateConfigFileORM"
  std::string table;
  std::vector<Column> columns;  // in member order
  std::vector<size_t> in_field_order;  // indexes into columns, by field number
};

bool ReadTables(const std::string& path, Tables& tables, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the table list " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string record, table, extra;
    if (!(words >> record)) continue;
    if (!(words >> table)) {
      *error = path + ":" + std::to_string(number) + ": a record needs a table";
      return false;
    }
    TableEntry entry{table, {}};
    while (words >> extra) {
      if (!extra.starts_with("null=")) {
        *error = path + ":" + std::to_string(number) + ": unknown setting " + extra;
        return false;
      }
      std::istringstream members(extra.substr(5));
      for (std::string member; std::getline(members, member, ',');) {
        entry.null_when_absent.insert(member);
      }
    }
    if (!tables.emplace(record, std::move(entry)).second) {
      *error = path + ":" + std::to_string(number) + ": " + record + " is listed twice";
      return false;
    }
  }
  return true;
}

bool IsRecord(const Descriptor* message) {
  return message->options().HasExtension(orm::opts) &&
         message->options().GetExtension(orm::opts).ormable();
}

// A record must be declared at the top of its file, where its twin can stand beside it.
bool RefuseNestedRecords(const Descriptor* message, std::string* error) {
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const Descriptor* nested = message->nested_type(i);
    if (IsRecord(nested)) {
      *error = nested->full_name() + ": a record nested in another message is not supported";
      return false;
    }
    if (!RefuseNestedRecords(nested, error)) return false;
  }
  return true;
}

// The tag of a column: "type:<type>", "primaryKey", "autoIncrement", those that apply, joined by
// ";"; a bytes field without option is "type:bytea".
std::string TagOf(const FieldDescriptor* field) {
  if (!field->options().HasExtension(orm::field)) {
    return field->type() == FieldDescriptor::TYPE_BYTES ? "type:bytea" : "";
  }
  const orm::OrmTag& tag = field->options().GetExtension(orm::field).tag();
  std::vector<std::string> parts;
  if (!tag.type().empty()) parts.push_back("type:" + tag.type());
  if (tag.primary_key()) parts.push_back("primaryKey");
  if (tag.auto_increment()) parts.push_back("autoIncrement");
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ";") + part;
  return text;
}

// Fills the kind, or says why the field cannot be a column. A repeated enumeration has no column:
// `column` is then left without a kind.
bool ClassifyField(const FieldDescriptor* field, Column& column, std::string* error) {
  const std::string where = field->full_name() + ": ";
  // A column cannot tell which member of a oneof was set, nor an absent optional scalar from a
  // zero one: such fields would not come back as they went.
  if (field->real_containing_oneof() != nullptr) {
    *error = where + "a member of a oneof has no column";
    return false;
  }
  if (field->has_presence() && field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    *error = where + "an optional scalar has no column";
    return false;
  }
  if (field->is_repeated()) {
    if (field->type() == FieldDescriptor::TYPE_ENUM) return true;
    *error = where + "a repeated field other than an enumeration has no column";
    return false;
  }
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE: {
      const std::string& type = field->message_type()->full_name();
      if (type == "utils.UUID") {
        column.kind = Kind::kUuid;
      } else if (type == "google.protobuf.Timestamp") {
        column.kind = Kind::kTime;
      } else if (type == "google.protobuf.Duration") {
        column.kind = Kind::kDuration;
      } else if (column.tag == "type:blob" || column.tag == "type:tinyblob") {
        column.kind = Kind::kMessage;
      } else {
        *error = where + "a sub-message needs the column type blob or tinyblob";
        return false;
      }
      return true;
    }
    case FieldDescriptor::TYPE_ENUM: column.kind = Kind::kEnum; return true;
    case FieldDescriptor::TYPE_BOOL: column.kind = Kind::kBool; return true;
    case FieldDescriptor::TYPE_INT32: column.kind = Kind::kInt32; return true;
    case FieldDescriptor::TYPE_INT64: column.kind = Kind::kInt64; return true;
    case FieldDescriptor::TYPE_FLOAT: column.kind = Kind::kFloat; return true;
    case FieldDescriptor::TYPE_STRING: column.kind = Kind::kText; return true;
    case FieldDescriptor::TYPE_BYTES: column.kind = Kind::kBytes; return true;
    default:
      *error = where + "no column kind for type " + std::string(field->type_name());
      return false;
  }
}

bool BuildTwin(const Descriptor* record, const Tables& tables, Twin& twin, std::string* error) {
  auto entry = tables.find(record->full_name());
  if (entry == tables.end()) {
    *error = record->full_name() + " is a record but the table list names no table for it";
    return false;
  }
  twin.record = record;
  twin.name = record->name() + "ORM";
  twin.table = entry->second.table;
  static const std::set<std::string> kReserved = {"Record", "TableName", "FieldsFromRecord",
                                                  "FieldsToRecord", "ToRow"};
  std::set<std::string> members;
  for (int i = 0; i < record->field_count(); ++i) {
    const FieldDescriptor* field = record->field(i);
    Column column{field, ormgen::MemberName(field->name()), "", TagOf(field), std::nullopt};
    if (!ClassifyField(field, column, error)) return false;
    if (!column.kind) continue;
    column.name = ormgen::ColumnName(column.member);
    column.null_when_absent = entry->second.null_when_absent.contains(column.member);
    if (kReserved.contains(column.member) || !members.insert(column.member).second) {
      *error = field->full_name() + ": member name " + column.member + " is taken";
      return false;
    }
    twin.columns.push_back(std::move(column));
  }
  for (const std::string& member : entry->second.null_when_absent) {
    if (!members.contains(member)) {
      *error = record->full_name() + ": the table list names no column " + member;
      return false;
    }
  }
  std::sort(twin.columns.begin(), twin.columns.end(),
            [](const Column& a, const Column& b) { return a.member < b.member; });
  for (size_t i = 0; i < twin.columns.size(); ++i) twin.in_field_order.push_back(i);
  std::sort(twin.in_field_order.begin(), twin.in_field_order.end(), [&](size_t a, size_t b) {
    return twin.columns[a].field->index() < twin.columns[b].field->index();
  });
  return true;
}

std::string CppString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

Vars ColumnVars(const Column& column) {
  using google::protobuf::compiler::cpp::FieldName;
  using google::protobuf::compiler::cpp::QualifiedClassName;
  Vars v = {{"member", column.member}, {"field", FieldName(column.field)},
            {"null", column.null_when_absent ? "true" : "false"}};
  if (column.field->type() == FieldDescriptor::TYPE_ENUM) {
    v["enum"] = QualifiedClassName(column.field->enum_type());
  }
  return v;
}

void GenerateHeader(const FileDescriptor* file, const std::vector<Twin>& twins, Printer& p) {
  std::string guard = plugin::HeaderGuard(file, "ORM");
  p.Print("// Generated by protoc-gen-orm from $file$. Do not edit.\n"
          "#ifndef $guard$\n#define $guard$\n\n"
          "#include <cstdint>\n#include <string>\n#include <string_view>\n\n"
          "#include \"$stem$.pb.h\"\n"
          "#include \"orm/twin.h\"\n\n",
          "file", file->name(), "guard", guard, "stem", StripProto(file->name()));
  if (!file->package().empty()) p.Print("namespace $ns$ {\n\n", "ns", Namespace(file));
  for (const Twin& twin : twins) {
    p.Print("// The row of $record$ in table \"$table$\". Copyable.\n"
            "struct $name$ {\n"
            "  using Record = $record_class$;\n"
            "  static constexpr std::string_view TableName() { return \"$table$\"; }\n\n",
            "record", twin.record->full_name(), "table", twin.table, "name", twin.name,
            "record_class", google::protobuf::compiler::cpp::QualifiedClassName(twin.record));
    for (const Column& column : twin.columns) {
      const KindCode code = CodeOf(*column.kind);
      p.Print("  $type$ $member$$init$;\n", "type", code.type, "member", column.member, "init",
              code.init);
    }
    p.Print("\n"
            "  // Field by field, in the record's declaration order; the first field that fails\n"
            "  // ends the conversion. orm::ToORM and orm::ToPB ask the hooks around these.\n"
            "  static ::support::Status FieldsFromRecord(const Record& message, $name$& twin);\n"
            "  ::support::Status FieldsToRecord(Record& message) const;\n"
            "  // One value per column, in column order.\n"
            "  ::orm::Row ToRow() const;\n\n"
            "  friend bool operator==(const $name$&, const $name$&) = default;\n"
            "};\n\n",
            "name", twin.name);
  }
  if (!file->package().empty()) p.Print("}  // namespace $ns$\n\n", "ns", Namespace(file));
  for (const Twin& twin : twins) {
    p.Print("template <>\nstruct orm::TwinOf<$record$> {\n  using Type = $twin$;\n};\n\n",
            "record", google::protobuf::compiler::cpp::QualifiedClassName(twin.record), "twin",
            (file->package().empty() ? "" : "::" + Namespace(file) + "::") + twin.name);
  }
  p.Print("#endif  // $guard$\n", "guard", guard);
}

// FieldsFromRecord or FieldsToRecord, headed by `signature`: the statement of each column, in the
// record's declaration order.
void GenerateFieldByField(const Twin& twin, const char* signature,
                          const char* KindCode::*statement, Printer& p) {
  p.Print(signature, "name", twin.name);
  for (size_t i : twin.in_field_order) {
    const Column& column = twin.columns[i];
    p.Print(ColumnVars(column), CodeOf(*column.kind).*statement);
  }
  p.Print("  return ::support::Status();\n}\n\n");
}

void GenerateToRow(const Twin& twin, Printer& p) {
  p.Print("::orm::Row $name$::ToRow() const {\n  return {\n", "name", twin.name);
  for (const Column& column : twin.columns) {
    const std::string line = "      " + std::string(CodeOf(*column.kind).value) + ",\n";
    p.Print(ColumnVars(column), line.c_str());
  }
  p.Print("  };\n}\n\n");
}

// A record without columns is given an empty list: no array can have length zero.
void GenerateCatalogueEntry(const Twin& twin, Printer& p) {
  Vars v = {{"name", twin.name}, {"record", twin.record->name()},
            {"full", twin.record->full_name()}};
  v["columns"] = twin.columns.empty() ? "{}" : "k" + twin.record->name() + "Columns";
  if (!twin.columns.empty()) {
    p.Print(v, "constexpr ::orm::Column k$record$Columns[] = {\n");
    for (const Column& column : twin.columns) {
      p.Print("    {\"$member$\", \"$column$\", $tag$, ::orm::Kind::$kind$},\n", "member",
              column.member, "column", column.name, "tag", CppString(column.tag), "kind",
              CodeOf(*column.kind).enumerator);
    }
    p.Print("};\n");
  }
  p.Print(v,
          "const ::orm::TwinInfo k$record$Twin{\"$full$\", \"$name$\", $name$::TableName(),\n"
          "                                   $columns$, &::orm::internal::RowOf<$name$>};\n"
          "[[maybe_unused]] const bool k$record$Registered = "
          "::orm::RegisterTwin(k$record$Twin);\n\n");
}

void GenerateSource(const FileDescriptor* file, const std::vector<Twin>& twins, Printer& p) {
  p.Print("// Generated by protoc-gen-orm from $file$. Do not edit.\n"
          "#include \"$stem$.orm.h\"\n\n"
          "#include \"orm/catalogue.h\"\n\n",
          "file", file->name(), "stem", StripProto(file->name()));
  if (twins.empty()) return;
  if (!file->package().empty()) p.Print("namespace $ns$ {\n\n", "ns", Namespace(file));
  for (const Twin& twin : twins) {
    GenerateFieldByField(
        twin, "::support::Status $name$::FieldsFromRecord(const Record& message, $name$& twin) {\n",
        &KindCode::from_record, p);
    GenerateFieldByField(
        twin, "::support::Status $name$::FieldsToRecord(Record& message) const {\n",
        &KindCode::to_record, p);
    GenerateToRow(twin, p);
  }
  p.Print("namespace {\n\n");
  for (const Twin& twin : twins) GenerateCatalogueEntry(twin, p);
  p.Print("}  // namespace\n");
  if (!file->package().empty()) p.Print("}  // namespace $ns$\n", "ns", Namespace(file));
}

class TwinGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    if (!parameter.starts_with("tables=")) {
      *error = "protoc-gen-orm needs the parameter tables=<file>";
      return false;
    }
    Tables tables;
    if (!ReadTables(parameter.substr(7), tables, error)) return false;
    std::vector<Twin> twins;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* message = file->message_type(i);
      if (!RefuseNestedRecords(message, error)) return false;
      if (!IsRecord(message)) continue;
      if (file->options().optimize_for() == google::protobuf::FileOptions::LITE_RUNTIME) {
        *error = message->full_name() + " is a record, but its schema is compiled for the lite " +
                 "runtime (optimize_for = LITE_RUNTIME): its messages have no descriptors, " +
                 "which a twin needs";
        return false;
      }
      if (!BuildTwin(message, tables, twins.emplace_back(), error)) return false;
    }
    std::string stem = StripProto(file->name());
    {
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(stem + ".orm.h"));
      Printer printer(out.get(), '$');
      GenerateHeader(file, twins, printer);
    }
    {
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(stem + ".orm.cc"));
      Printer printer(out.get(), '$');
      GenerateSource(file, twins, printer);
    }
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  TwinGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
