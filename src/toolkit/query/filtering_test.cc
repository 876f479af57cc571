#include "toolkit/query/filtering.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "toolkit/query/filtering_setters.h"

namespace toolkit::query {
namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using support::Result;

api::Filtering Tree(const std::string& text) {
  api::Filtering tree;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &tree)) << text;
  return tree;
}

// What a case expects: a truth value, or an error with this text.
struct Expect {
  std::optional<bool> value;
  std::string error;
};
Expect Is(bool value) { return {value, ""}; }
Expect Fails(std::string error) { return {std::nullopt, std::move(error)}; }

void Check(const Result<bool>& got, const Expect& want, const std::string& label) {
  if (want.value) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.status().message();
    EXPECT_EQ(*got, *want.value) << label;
  } else {
    ASSERT_FALSE(got.ok()) << label << ": gave " << *got;
    EXPECT_EQ(got.status().message(), want.error) << label;
  }
}

struct Case {
  std::string tree;  // a Filtering in text format
  Expect want;
};

// Evaluates every case's tree against `record`.
void CheckAll(std::span<const Case> cases, RecordView record) {
  for (const Case& c : cases) {
    const api::Filtering tree = Tree(c.tree);
    Check(Filter(&tree, record), c.want, c.tree);
  }
}

// A plain record with one member of each kind the filter tells apart.
struct Robot : Record {
  enum class Mode : uint8_t { kIdle = 0, kCleaning = 3 };

  std::string name = "Arbor";
  int64_t serial = 42;
  uint8_t level = 200;
  uint64_t mileage = std::numeric_limits<uint64_t>::max();
  float load = 0.5f;
  bool active = true;
  Mode mode = Mode::kCleaning;
  const std::string* alias = nullptr;
  const char* note = "spare";
  std::optional<double> weight;
  std::unique_ptr<Robot> peer;
  std::vector<std::string> tags = {"Arbor"};
  std::string code = "C-7";
  std::string nick = "first";
  std::string nick2 = "second";

  std::span<const Member> Members() const override {
    static const Member kMembers[] = {
        {"Name", "name,omitempty"}, {"Serial", "serial"},     {"Level", std::nullopt},
        {"Mileage", std::nullopt},  {"Load", std::nullopt},   {"Active", std::nullopt},
        {"Mode", std::nullopt},     {"Alias", "alias"},       {"Note", std::nullopt},
        {"Weight", "weight"},       {"Peer", "peer"},         {"Tags", std::nullopt},
        {"Code", "Serial,string"},  {"Nick", "nick"},         {"Nick2", "nick"},
    };
    return kMembers;
  }

  FieldValue MemberValue(size_t index) const override {
    switch (index) {
      case 0: return FieldValue::Of(name);
      case 1: return FieldValue::Of(serial);
      case 2: return FieldValue::Of(level);
      case 3: return FieldValue::Of(mileage);
      case 4: return FieldValue::Of(load);
      case 5: return FieldValue::Of(active);
      case 6: return FieldValue::Of(mode);
      case 7: return FieldValue::Of(alias);
      case 8: return FieldValue::Of(note);
      case 9: return FieldValue::Of(weight);
      case 10: return FieldValue::Of(peer);
      case 11: return FieldValue::Of(tags);
      case 12: return FieldValue::Of(code);
      case 13: return FieldValue::Of(nick);
      default: return FieldValue::Of(nick2);
    }
  }
};

TEST(FilterConditionTest, PlainRecord) {
  const Robot robot;
  const Case cases[] = {
      // Text: every operator, negation, lookup by the JSON key's first part.
      {R"(string_condition { field_path: "name" value: "Arbor" })", Is(true)},
      {R"(string_condition { field_path: "name" value: "arbor" })", Is(false)},
      {R"(string_condition { field_path: "name" value: "Arbor" is_negative: true })", Is(false)},
      {R"(string_condition { field_path: "name" value: "aRBOR" type: IEQ })", Is(true)},
      {R"(string_condition { field_path: "name" value: "aRBOR" type: IEQ is_negative: true })",
       Is(false)},
      {R"(string_condition { field_path: "name" value: "Arboq" type: GT })", Is(true)},
      {R"(string_condition { field_path: "name" value: "Arbor" type: GT })", Is(false)},
      {R"(string_condition { field_path: "name" value: "Arbor" type: GE })", Is(true)},
      {R"(string_condition { field_path: "name" value: "B" type: LT })", Is(true)},
      {R"(string_condition { field_path: "name" value: "Arbor" type: LT })", Is(false)},
      {R"(string_condition { field_path: "name" value: "Arbor" type: LE })", Is(true)},
      {R"(string_condition { field_path: "name" value: "r.o" type: MATCH })", Is(true)},
      {R"(string_condition { field_path: "name" value: "^rbor" type: MATCH })", Is(false)},
      {R"(string_condition { field_path: "name" value: "(" type: MATCH })",
       Fails("missing ): (")},
      {R"(string_condition { field_path: "name" value: "(" type: MATCH is_negative: true })",
       Fails("missing ): (")},
      {R"(string_condition { field_path: "name" value: "Arbor" type: 9 })",
       Fails("9 is not supported for string type")},
      {R"(string_condition { field_path: "name" field_path: "first" value: "Arbor" })", Is(true)},
      {R"(string_condition { field_path: "Note" value: "spare" })", Is(true)},
      {R"(string_condition { field_path: "note" value: "spare" })",
       Fails("note is not a string type")},
      {R"(string_condition { field_path: "Serial" value: "C-7" })", Is(true)},
      {R"(string_condition { field_path: "nick" value: "first" })", Is(true)},
      {R"(string_condition { value: "Arbor" })", Fails(" is not a string type")},
      {R"(string_condition { field_path: "Name" value: "Arbor" })",
       Fails("Name is not a string type")},
      {R"(string_condition { field_path: "missing" field_path: "x" })",
       Fails("missing.x is not a string type")},
      {R"(string_condition { field_path: "serial" value: "42" })",
       Fails("serial is not a string type")},
      {R"(string_condition { field_path: "serial" type: 9 })",
       Fails("serial is not a string type")},
      {R"(string_condition { field_path: "alias" value: "" })",
       Fails("alias is not a string type")},
      {R"(string_condition { field_path: "tags" value: "Arbor" })",
       Fails("tags is not a string type")},
      {R"(string_condition { field_path: "active" value: "true" })",
       Fails("active is not a string type")},
      // Numbers: integers of every width (unsigned as unsigned), floats, enumerations.
      {R"(number_condition { field_path: "Level" value: 5 type: GT })", Is(true)},
      {R"(number_condition { field_path: "Mileage" value: 1.8e19 type: GT })", Is(true)},
      {R"(number_condition { field_path: "serial" value: 42 })", Is(true)},
      {R"(number_condition { field_path: "serial" value: 42 is_negative: true })", Is(false)},
      {R"(number_condition { field_path: "serial" value: 42 type: GE })", Is(true)},
      {R"(number_condition { field_path: "serial" value: 42 type: LT })", Is(false)},
      {R"(number_condition { field_path: "serial" value: 42 type: LE })", Is(true)},
      {R"(number_condition { field_path: "Load" value: 0.5 })", Is(true)},
      {R"(number_condition { field_path: "Mode" value: 3 })", Is(true)},
      {R"(number_condition { field_path: "serial" value: 42 type: 5 })",
       Fails("5 is not supported for number type")},
      {R"(number_condition { field_path: "Active" value: 1 })",
       Fails("Active is not a number type")},
      {R"(number_condition { field_path: "name" value: 1 })", Fails("name is not a number type")},
      {R"(number_condition { field_path: "weight" value: 1 })",
       Fails("weight is not a number type")},
      // Null: only the field itself, which must be a reference.
      {R"(null_condition { field_path: "alias" })", Is(true)},
      {R"(null_condition { field_path: "alias" is_negative: true })", Is(false)},
      {R"(null_condition { field_path: "Note" })", Is(false)},
      {R"(null_condition { field_path: "weight" })", Is(true)},
      {R"(null_condition { field_path: "peer" })", Is(true)},
      {R"(null_condition { field_path: "name" })", Fails("name is not a nullable type")},
      {R"(null_condition { field_path: "missing" })", Fails("missing is not a nullable type")},
      // Lists of texts and numbers.
      {R"(string_array_condition { field_path: "name" values: "x" values: "Arbor" })", Is(true)},
      {R"(string_array_condition { field_path: "name" values: "arbor" })", Is(false)},
      {R"(string_array_condition { field_path: "name" })", Is(false)},
      {R"(string_array_condition { field_path: "name" is_negative: true })", Is(true)},
      {R"(string_array_condition { field_path: "name" values: "Arbor" type: 1 })",
       Fails("1 is not supported for []string type")},
      {R"(string_array_condition { field_path: "serial" type: 1 })",
       Fails("serial is not a string type")},
      {R"(number_array_condition { field_path: "serial" values: 1 values: 42 })", Is(true)},
      {R"(number_array_condition { field_path: "serial" values: 1 is_negative: true })", Is(true)},
      {R"(number_array_condition { field_path: "serial" })", Is(false)},
      {R"(number_array_condition { field_path: "serial" values: 42 type: 1 })",
       Fails("1 is not supported for number type")},
      {R"(number_array_condition { field_path: "name" values: 1 })",
       Fails("name is not a number type")},
  };
  CheckAll(cases, robot);
}

TEST(FilterConditionTest, ValueConditionsFollowReferences) {
  const std::string alias = "Bob";
  Robot robot;
  robot.alias = &alias;
  robot.weight = 80.5;
  robot.peer = std::make_unique<Robot>();
  const Case cases[] = {
      {R"(string_condition { field_path: "alias" value: "Bob" })", Is(true)},
      {R"(string_array_condition { field_path: "alias" values: "Bob" })", Is(true)},
      {R"(null_condition { field_path: "alias" })", Is(false)},
      {R"(number_condition { field_path: "weight" value: 80 type: GT })", Is(true)},
      {R"(number_array_condition { field_path: "weight" values: 80.5 })", Is(true)},
      {R"(null_condition { field_path: "peer" })", Is(false)},
      {R"(string_condition { field_path: "peer" value: "Arbor" })",
       Fails("peer is not a string type")},
  };
  for (const Case& c : cases) {
    const api::Filtering tree = Tree(c.tree);
    Check(Filter(&tree, robot), c.want, c.tree);
    // The record itself may be reached through a pointer.
    Check(Filter(&tree, &robot), c.want, c.tree + " (through a pointer)");
  }
}

// A text record for the case-insensitive comparison.
struct Text final : Record {
  explicit Text(std::string text) : text(std::move(text)) {}
  std::string text;
  std::span<const Member> Members() const override {
    static const Member kMembers[] = {{"text", std::nullopt}};
    return kMembers;
  }
  FieldValue MemberValue(size_t) const override { return FieldValue::Of(text); }
};

TEST(FilterConditionTest, CaseInsensitiveEqualityWorksPerCodePoint) {
  const struct {
    std::string text;
    std::string value;
    bool equal;
  } cases[] = {
      {"ÀÉÎ Øre", "àéî øRE", true},
      {"ΑΒΓ Жук", "αβγ жУК", true},
      {"\u212A", "k", true},          // KELVIN SIGN lower-cases to k
      {"\u0130", "i", true},          // the simple mapping of İ
      {"Straße", "STRASSE", false},  // one code point never becomes two
      {"A\xff", "a\xff", true},
      {"\xff", "\xfe", false},  // ill-formed bytes are compared as they are
      {"", "", true},
  };
  for (const auto& c : cases) {
    api::Filtering tree;
    api::StringCondition* condition = tree.mutable_string_condition();
    condition->add_field_path("text");
    condition->set_value(c.value);
    condition->set_type(api::StringCondition::IEQ);
    Check(Filter(&tree, Text(c.text)), Is(c.equal), c.text + " / " + c.value);
  }
}

// Fixed-size text members, as records read from a device's tables hold them: `code` is full,
// with no NUL, and `tail` follows it in memory; `last`, full too, ends the object (no padding).
struct Plate final : Record {
  char code[4] = {'A', 'B', 'C', 'D'};
  char tail[4] = {'E', 'F', 'G', '\0'};
  char empty[3] = {};
  char last[5] = {'H', 'I', 'J', 'K', 'L'};
  std::span<const Member> Members() const override {
    static const Member kMembers[] = {{"code", std::nullopt}, {"tail", std::nullopt},
                                      {"empty", std::nullopt}, {"last", std::nullopt}};
    return kMembers;
  }
  FieldValue MemberValue(size_t index) const override {
    switch (index) {
      case 0: return FieldValue::Of(code);
      case 1: return FieldValue::Of(tail);
      case 2: return FieldValue::Of(empty);
      default: return FieldValue::Of(last);
    }
  }
};
static_assert(sizeof(Plate) == sizeof(void*) + 16, "`last` must end the object");

TEST(FilterConditionTest, CharArrayMembersEndAtTheirSize) {
  const auto plate = std::make_unique<Plate>();  // on the heap, where AddressSanitizer sees its end
  const struct {
    std::string field;
    std::string value;
  } cases[] = {{"code", "ABCD"}, {"tail", "EFG"}, {"empty", ""}, {"last", "HIJKL"}};
  for (const auto& c : cases) {
    api::Filtering tree;
    api::StringCondition* condition = tree.mutable_string_condition();
    condition->add_field_path(c.field);
    condition->set_value(c.value);
    condition->set_type(api::StringCondition::EQ);
    Check(Filter(&tree, *plate), Is(true), c.field);
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(FilterConditionTest, MatchIsSafeForHostileExpressions) {
  const std::string long_text(1 << 20, 'a');
  const struct {
    std::string expression;
    std::string text;
    Expect want;
  } cases[] = {
      {"a+", "baab", Is(true)},  // not anchored
      {"^a+$", "baab", Is(false)},
      {"(a*)*(a|aa)*b", long_text, Is(false)},  // exponential for backtracking engines
      {"((a{1000}){1000}){1000}", "a", Fails("invalid repetition size: {1000}")},
      {Repeat("(?:", 100000) + "a" + std::string(100000, ')'), "xa", Is(true)},
      // Parsed as deeply, but a capture per level is over the budget once compiled.
      {std::string(100000, '(') + "a" + std::string(100000, ')'), "xa",
       Fails("pattern too large - compile failed")},
      {Repeat("\\pL{1000}", 10), "a", Fails("pattern too large - compile failed")},
      // Short, but large once compiled: refused by the budget before it costs time per record.
      {"\\pL{300}", "a", Fails("pattern too large - compile failed")},
      {"\xff", "a", Fails("invalid UTF-8")},
  };
  for (const auto& c : cases) {
    api::Filtering tree;
    api::StringCondition* condition = tree.mutable_string_condition();
    condition->add_field_path("text");
    condition->set_value(c.expression);
    condition->set_type(api::StringCondition::MATCH);
    Check(Filter(&tree, Text(c.text)), c.want, c.expression.substr(0, 40));
  }
}

// A protocol message type with one field of each kind, built at run time.
class MessageRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
      name: "filter_test/record.proto"
      package: "filter_test"
      syntax: "proto3"
      message_type {
        name: "Record"
        field { name: "display_name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
        field { name: "name" number: 2 label: LABEL_OPTIONAL type: TYPE_INT64 }
        field { name: "small" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 }
        field { name: "big" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
        field { name: "ratio" number: 5 label: LABEL_OPTIONAL type: TYPE_FLOAT }
        field { name: "flag" number: 6 label: LABEL_OPTIONAL type: TYPE_BOOL }
        field { name: "blob" number: 7 label: LABEL_OPTIONAL type: TYPE_BYTES }
        field { name: "tags" number: 8 label: LABEL_REPEATED type: TYPE_STRING }
        field {
          name: "child" number: 9 label: LABEL_OPTIONAL type: TYPE_MESSAGE
          type_name: ".filter_test.Record"
        }
        field {
          name: "nickname" number: 10 label: LABEL_OPTIONAL type: TYPE_STRING
          oneof_index: 0 proto3_optional: true
        }
        field {
          name: "state" number: 11 label: LABEL_OPTIONAL type: TYPE_ENUM
          type_name: ".filter_test.Record.State"
        }
        enum_type {
          name: "State"
          value { name: "IDLE" number: 0 }
          value { name: "BUSY" number: 2 }
        }
        oneof_decl { name: "_nickname" }
      }
    )pb",
                                            &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    const google::protobuf::Descriptor* type = pool_.FindMessageTypeByName("filter_test.Record");
    record_.reset(factory_.GetPrototype(type)->New());
    ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
      display_name: "Arbor" name: 7 small: 3000000000 big: 18446744073709551615 ratio: 0.25
      flag: true blob: "Arbor" tags: "Arbor" state: BUSY
    )pb",
                                            record_.get()));
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  std::unique_ptr<Message> record_;
};

TEST_F(MessageRecordTest, FieldsAreFoundByProtocolOrJsonName) {
  const Case cases[] = {
      {R"(string_condition { field_path: "display_name" value: "Arbor" })", Is(true)},
      {R"(string_condition { field_path: "displayName" value: "Arbor" })", Is(true)},
      {R"(string_condition { field_path: "DisplayName" value: "Arbor" })",
       Fails("DisplayName is not a string type")},
      {R"(string_condition { field_path: "name" value: "7" })", Fails("name is not a string type")},
      {R"(number_condition { field_path: "name" value: 7 })", Is(true)},
      {R"(number_condition { field_path: "small" value: 2.9e9 type: GT })", Is(true)},
      {R"(number_condition { field_path: "big" value: 1.8e19 type: GT })", Is(true)},
      {R"(number_condition { field_path: "ratio" value: 0.25 })", Is(true)},
      {R"(number_condition { field_path: "state" value: 2 })", Is(true)},
      {R"(number_condition { field_path: "flag" value: 1 })", Fails("flag is not a number type")},
      {R"(string_condition { field_path: "blob" value: "Arbor" })",
       Fails("blob is not a string type")},
      {R"(string_array_condition { field_path: "tags" values: "Arbor" })",
       Fails("tags is not a string type")},
      {R"(null_condition { field_path: "child" })", Is(true)},
      {R"(null_condition { field_path: "nickname" })", Is(true)},
      {R"(null_condition { field_path: "display_name" })",
       Fails("display_name is not a nullable type")},
      {R"(string_condition { field_path: "nickname" value: "" })",
       Fails("nickname is not a string type")},
  };
  CheckAll(cases, *record_);
}

TEST_F(MessageRecordTest, SetSubMessagesAndOptionalFieldsAreNonNullReferences) {
  ASSERT_TRUE(TextFormat::MergeFromString(R"pb(child {} nickname: "Al")pb", record_.get()));
  const Case cases[] = {
      {R"(null_condition { field_path: "child" })", Is(false)},
      {R"(null_condition { field_path: "nickname" })", Is(false)},
      {R"(string_condition { field_path: "nickname" value: "Al" })", Is(true)},
      {R"(string_condition { field_path: "child" value: "" })",
       Fails("child is not a string type")},
  };
  CheckAll(cases, *record_);
}

// Operators. The right side of every short-circuit case would fail if it were evaluated.
TEST(FilterOperatorTest, AndOrShortCircuitWithNegation) {
  const std::string t = R"(string_condition { field_path: "name" value: "Arbor" })";
  const std::string f = R"(string_condition { field_path: "name" value: "Zeus" })";
  const std::string poison = R"(string_condition { field_path: "serial" })";
  auto op = [](const std::string& type, bool negative, const std::string& left,
               const std::string& right) {
    std::string text = "type: " + type + (negative ? " is_negative: true" : "");
    if (!left.empty()) text += " left_" + left;
    if (!right.empty()) text += " right_" + right;
    return text;
  };
  auto root = [](const std::string& op) { return "operator { " + op + " }"; };
  const std::string kPoisoned = "serial is not a string type";
  const std::string kNil = "<nil> type does not implement FilteringExpression";
  const Case cases[] = {
      {root(op("AND", false, f, poison)), Is(false)},
      {root(op("AND", true, f, poison)), Is(true)},
      {root(op("OR", false, t, poison)), Is(true)},
      {root(op("OR", true, t, poison)), Is(false)},
      {root(op("AND", false, t, t)), Is(true)},
      {root(op("AND", true, t, t)), Is(false)},
      {root(op("AND", false, t, f)), Is(false)},
      {root(op("OR", false, f, t)), Is(true)},
      {root(op("OR", false, f, f)), Is(false)},
      {root(op("OR", true, f, f)), Is(true)},
      // A type that is neither AND nor OR takes the right side's value.
      {root(op("7", false, t, f)), Is(false)},
      {root(op("7", false, f, t)), Is(true)},
      {root(op("7", true, f, t)), Is(false)},
      // Errors are never negated and never short-circuited away.
      {root(op("AND", false, t, poison)), Fails(kPoisoned)},
      {root(op("AND", true, t, poison)), Fails(kPoisoned)},
      {root(op("OR", true, poison, t)), Fails(kPoisoned)},
      {root(op("AND", false, "", t)), Fails(kNil)},
      {root(op("AND", false, t, "")), Fails(kNil)},
      {root(op("AND", false, f, "")), Is(false)},
      {root(op("AND", false, "normal_condition { field_path: \"name\" }", t)),
       Fails("toolkit.api.LogicalOperator_LeftNormalCondition type does not implement "
             "FilteringExpression")},
      {root(op("AND", false, t, "normal_array_condition {}")),
       Fails("toolkit.api.LogicalOperator_RightNormalArrayCondition type does not implement "
             "FilteringExpression")},
      {root(op("OR", false, t, "normal_array_condition {}")), Is(true)},
      // Nesting: (name = Arbor AND NOT (serial IN [1])) OR <poison>.
      {root(op("OR", false,
               "operator { " +
                   op("AND", false, t,
                      "operator { type: AND is_negative: true left_number_array_condition "
                      "{ field_path: \"serial\" values: 1 } right_" + t + " }") + " }",
               poison)),
       Is(true)},
      // An error deep down reaches the top unchanged through negated operators.
      {root(op("AND", true, t, "operator { " + op("OR", true, f, poison) + " }")),
       Fails(kPoisoned)},
  };
  const Robot robot;
  CheckAll(cases, robot);
}

TEST(FilterRootTest, AbsentTreesPassAndEmptyRootsFail) {
  const Robot robot;
  Check(Filter(nullptr, robot), Is(true), "no filter");
  Check(Filter(nullptr, RecordView()), Is(true), "no filter, no record");

  const api::Filtering empty;
  Check(Filter(&empty, robot), Fails("<nil> type does not implement FilteringExpression"),
        "no root");
  const api::Filtering normal = Tree(R"(normal_condition { field_path: "name" value: "x" })");
  Check(Filter(&normal, robot),
        Fails("toolkit.api.Filtering_NormalCondition type does not implement FilteringExpression"),
        "normal condition");
  const api::Filtering normal_array = Tree(R"(normal_array_condition {})");
  Check(Filter(&normal_array, robot),
        Fails("toolkit.api.Filtering_NormalArrayCondition type does not implement "
              "FilteringExpression"),
        "normal array condition");

  // An absent record has no fields.
  const api::Filtering by_name = Tree(R"(null_condition { field_path: "name" })");
  Check(Filter(&by_name, static_cast<const Robot*>(nullptr)),
        Fails("name is not a nullable type"), "absent record");
}

// A record that answers filters itself; its fields must never be read.
struct Judge final : Record, Matcher {
  explicit Judge(Result<bool> verdict) : verdict(std::move(verdict)) {}
  Result<bool> verdict;
  mutable const api::Filtering* asked = nullptr;

  std::span<const Member> Members() const override {
    ADD_FAILURE() << "a Matcher was looked at field by field";
    return {};
  }
  FieldValue MemberValue(size_t) const override { return FieldValue::Other(); }
  Result<bool> Match(const api::Filtering& filtering) const override {
    asked = &filtering;
    return verdict;
  }
};

TEST(FilterRootTest, MatchersDecideForThemselves) {
  const api::Filtering tree = Tree(R"(string_condition { field_path: "name" })");
  for (bool verdict : {true, false}) {
    const Judge judge(verdict);
    Check(Filter(&tree, judge), Is(verdict), "verdict");
    EXPECT_EQ(judge.asked, &tree);
  }
  const Judge failing(support::Status(support::Code::kNotFound, "no such robot"));
  const Result<bool> got = Filter(&tree, failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status(), support::Status(support::Code::kNotFound, "no such robot"));
  // An absent filter is never handed to the record.
  const Judge never(false);
  Check(Filter(nullptr, never), Is(true), "no filter");
  EXPECT_EQ(never.asked, nullptr);
}

TEST(FilterSettersTest, EachEvaluableKindGoesIntoItsAlternative) {
  const api::LogicalOperator logical;
  const api::StringCondition string;
  const api::NumberCondition number;
  const api::NullCondition null;
  const api::StringArrayCondition string_array;
  const api::NumberArrayCondition number_array;
  using F = api::Filtering;
  using L = api::LogicalOperator;
  const struct {
    const Message* node;
    F::RootCase root;
    L::LeftCase left;
    L::RightCase right;
  } cases[] = {
      {&logical, F::kOperator, L::kLeftOperator, L::kRightOperator},
      {&string, F::kStringCondition, L::kLeftStringCondition, L::kRightStringCondition},
      {&number, F::kNumberCondition, L::kLeftNumberCondition, L::kRightNumberCondition},
      {&null, F::kNullCondition, L::kLeftNullCondition, L::kRightNullCondition},
      {&string_array, F::kStringArrayCondition, L::kLeftStringArrayCondition,
       L::kRightStringArrayCondition},
      {&number_array, F::kNumberArrayCondition, L::kLeftNumberArrayCondition,
       L::kRightNumberArrayCondition},
      {nullptr, F::ROOT_NOT_SET, L::LEFT_NOT_SET, L::RIGHT_NOT_SET},
  };
  for (const auto& c : cases) {
    const std::string label = c.node ? c.node->GetTypeName() : "null";
    F filtering = Tree(R"(null_condition {})");
    L op;
    op.mutable_left_null_condition();
    op.mutable_right_null_condition();
    EXPECT_TRUE(SetRoot(filtering, c.node).ok()) << label;
    EXPECT_TRUE(SetLeft(op, c.node).ok()) << label;
    EXPECT_TRUE(SetRight(op, c.node).ok()) << label;
    EXPECT_EQ(filtering.root_case(), c.root) << label;
    EXPECT_EQ(op.left_case(), c.left) << label;
    EXPECT_EQ(op.right_case(), c.right) << label;
  }
}

TEST(FilterSettersTest, OtherNodesAreRefusedAndChangeNothing) {
  const api::NormalCondition normal;
  const api::NormalArrayCondition normal_array;
  const api::Filtering not_a_node;
  const api::Filtering before = Tree(R"(string_condition { field_path: "name" })");
  const api::LogicalOperator op_before =
      Tree(R"(operator { left_null_condition {} right_number_condition {} })").operator_();
  const struct {
    const Message* node;
    std::string type;
  } cases[] = {
      {&normal, "toolkit.api.NormalCondition"},
      {&normal_array, "toolkit.api.NormalArrayCondition"},
      {&not_a_node, "toolkit.api.Filtering"},
  };
  for (const auto& c : cases) {
    api::Filtering filtering = before;
    api::LogicalOperator op = op_before;
    EXPECT_EQ(SetRoot(filtering, c.node).message(),
              "Filtering.Root cannot be assigned to type " + c.type);
    EXPECT_EQ(SetLeft(op, c.node).message(), "Filtering.Left cannot be assigned to type " + c.type);
    EXPECT_EQ(SetRight(op, c.node).message(),
              "Filtering.Right cannot be assigned to type " + c.type);
    EXPECT_EQ(filtering.SerializeAsString(), before.SerializeAsString()) << c.type;
    EXPECT_EQ(op.SerializeAsString(), op_before.SerializeAsString()) << c.type;
  }
}

TEST(FilterSettersTest, BuiltTreesEvaluateAndMayReuseTheirOwnNodes) {
  api::StringCondition named = Tree(R"(string_condition { field_path: "name" value: "Arbor" })")
                                   .string_condition();
  api::NumberCondition serial_one =
      Tree(R"(number_condition { field_path: "serial" value: 1 })").number_condition();
  api::LogicalOperator op;
  op.set_type(api::LogicalOperator::OR);
  ASSERT_TRUE(SetLeft(op, &serial_one).ok());
  ASSERT_TRUE(SetRight(op, &named).ok());
  api::Filtering filtering;
  ASSERT_TRUE(SetRoot(filtering, &op).ok());
  Check(Filter(&filtering, Robot()), Is(true), "serial = 1 OR name = Arbor");

  // Replacing the root by a node of the tree itself.
  ASSERT_TRUE(SetRoot(filtering, &filtering.operator_().left_number_condition()).ok());
  ASSERT_EQ(filtering.root_case(), api::Filtering::kNumberCondition);
  EXPECT_EQ(filtering.number_condition().field_path(0), "serial");
  Check(Filter(&filtering, Robot()), Is(false), "serial = 1");
}

}  // namespace
}  // namespace toolkit::query
