#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolkit/rpc/errdetails.h"
#include "toolkit/rpc/errfields.h"
#include "toolkit/rpc/resource.h"

namespace toolkit {
namespace {

using google::protobuf::TextFormat;

template <typename M>
M Parse(const std::string& text) {
  M message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

template <typename M>
std::string Text(const M& message) {
  std::string text;
  TextFormat::PrintToString(message, &text);
  return text;
}

TEST(ErrorSchemasTest, RegisteredUnderTheirNames) {
  const struct {
    const char* symbol;
    const char* file;
  } cases[] = {
      {"toolkit.rpc.TargetInfo", "toolkit/rpc/errdetails/error_details.proto"},
      {"toolkit.rpc.FieldInfo", "toolkit/rpc/errfields/error_fields.proto"},
      {"toolkit.rpc.Identifier", "resource.proto"},
  };
  for (const auto& c : cases) {
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileContainingSymbol(c.symbol);
    ASSERT_NE(file, nullptr) << c.symbol;
    EXPECT_EQ(file->name(), c.file);
  }
}

// A text that would break out of a JSON string, or make it invalid, if written as it stands.
const std::string kHostile = "a\"b\\c</x>&\n\x01\xff\u2028";
const std::string kHostileJson = R"("a\"b\\c\u003c/x\u003e\u0026\n\u0001\ufffd\u2028")";

TEST(TargetInfoJsonTest, Write) {
  const struct {
    std::string info;  // text format
    std::string json;
  } cases[] = {
      {R"(code: 5 message: "x")", R"({"code":"NOT_FOUND","message":"x"})"},
      {"code: 12", R"({"code":"NOT_IMPLEMENTED"})"},
      {"code: 16", R"({"code":"UNAUTHENTICATED"})"},
      {"", R"({"code":"OK"})"},
      {R"(code: 99 message: "m" target: "t")", R"({"code":"99","message":"m","target":"t"})"},
      {"code: -1", R"({"code":"-1"})"},
      {R"(target: "a<b")", R"({"code":"OK","target":"a\u003cb"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errdetails::MarshalJSON(Parse<rpc::TargetInfo>(c.info)), c.json) << c.info;
  }
  rpc::TargetInfo hostile;
  hostile.set_message(kHostile);
  const std::string json = errdetails::MarshalJSON(hostile);
  EXPECT_EQ(json, R"({"code":"OK","message":)" + kHostileJson + "}");
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

TEST(TargetInfoJsonTest, Read) {
  const struct {
    std::string json;
    std::string info;  // text format of the result
  } cases[] = {
      {R"({"code":"NOT_IMPLEMENTED"})", "code: 12\n"},
      {R"({"code":"UNIMPLEMENTED"})", "code: 12\n"},
      {R"({"code":"not_implemented"})", "code: 12\n"},
      {R"({"code":"not_found","message":"x"})", "code: 5\nmessage: \"x\"\n"},
      {R"({"code":"no_such_code"})", "code: 2\n"},
      {R"({"code":"","target":"t"})", "target: \"t\"\n"},
      {R"({"target":"t","extra":"ignored"})", "target: \"t\"\n"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    // Members that are missing replace what the message held.
    rpc::TargetInfo info = Parse<rpc::TargetInfo>(R"(code: 3 message: "old" target: "old")");
    ASSERT_TRUE(errdetails::UnmarshalJSON(c.json, info).ok()) << c.json;
    EXPECT_EQ(Text(info), c.info) << c.json;
  }
}

TEST(TargetInfoJsonTest, RefusesAnythingButAnObjectOfTexts) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& json : {std::string(R"({"code":5})"), std::string(R"({"message":null})"),
                                 std::string(R"(["OK"])"), std::string("null"),
                                 std::string(R"({"code":"OK")"), std::string(), deep}) {
    rpc::TargetInfo info = Parse<rpc::TargetInfo>(R"(code: 3 message: "old")");
    const support::Status status = errdetails::UnmarshalJSON(json, info);
    EXPECT_FALSE(status.ok()) << json.substr(0, 20);
    EXPECT_FALSE(status.message().empty()) << json.substr(0, 20);
    EXPECT_EQ(Text(info), "code: 3\nmessage: \"old\"\n") << json.substr(0, 20);
  }
}

TEST(TargetInfoJsonTest, RoundTrip) {
  for (const std::string info :
       {R"(code: 5 message: "x")", "code: 12", R"(code: 16 target: "t")", "",
        R"(code: 13 message: "<\"quoted\">\n" target: "\\")"}) {
    const rpc::TargetInfo original = Parse<rpc::TargetInfo>(info);
    rpc::TargetInfo read;
    ASSERT_TRUE(errdetails::UnmarshalJSON(errdetails::MarshalJSON(original), read).ok()) << info;
    EXPECT_EQ(Text(read), Text(original));
  }
}

TEST(FieldInfoJsonTest, AddAndWrite) {
  rpc::FieldInfo info;
  EXPECT_EQ(errfields::MarshalJSON(info), "{}");
  errfields::AddField(info, "name", "required");
  errfields::AddField(info, "email", "taken");
  errfields::AddField(info, "email", "too long");
  EXPECT_EQ(errfields::MarshalJSON(info),
            R"({"email":["taken","too long"],"name":["required"]})");

  (*info.mutable_fields())["empty"];
  errfields::AddField(info, kHostile, kHostile);
  const std::string json = errfields::MarshalJSON(info);
  EXPECT_EQ(json, R"({")" + kHostileJson.substr(1) + ":[" + kHostileJson +
                      R"(],"email":["taken","too long"],"empty":[],"name":["required"]})");
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

TEST(FieldInfoJsonTest, ReadAddsToWhatIsThere) {
  rpc::FieldInfo info;
  errfields::AddField(info, "email", "z");
  ASSERT_TRUE(
      errfields::UnmarshalJSON(R"({"email":["a","b"],"name":null,"age":[],"id":["x"]})", info)
          .ok());
  EXPECT_EQ(info.fields_size(), 2);
  EXPECT_EQ(std::vector<std::string>(info.fields().at("email").values().begin(),
                                     info.fields().at("email").values().end()),
            (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(info.fields().at("id").values_size(), 1);
}

TEST(FieldInfoJsonTest, RefusesAnythingButAnObjectOfTextArrays) {
  for (const std::string json : {R"({"email":"x"})", R"({"email":[1]})", R"({"a":["x"],"b":{}})",
                                 R"([["x"]])", "null", "{"}) {
    rpc::FieldInfo info;
    errfields::AddField(info, "kept", "x");
    const std::string before = Text(info);
    EXPECT_FALSE(errfields::UnmarshalJSON(json, info).ok()) << json;
    EXPECT_EQ(Text(info), before) << json;
  }
}

TEST(FieldInfoJsonTest, RoundTrip) {
  rpc::FieldInfo original;
  errfields::AddField(original, "email", "taken");
  errfields::AddField(original, "email", "too long");
  errfields::AddField(original, kHostile, kHostile);
  rpc::FieldInfo read;
  ASSERT_TRUE(errfields::UnmarshalJSON(errfields::MarshalJSON(original), read).ok());
  // Ill-formed UTF-8 was written as U+FFFD; everything else comes back as it was.
  const std::string cleaned = "a\"b\\c</x>&\n\x01\uFFFD\u2028";
  rpc::FieldInfo want;
  errfields::AddField(want, "email", "taken");
  errfields::AddField(want, "email", "too long");
  errfields::AddField(want, cleaned, cleaned);
  EXPECT_EQ(errfields::MarshalJSON(read), errfields::MarshalJSON(want));
}

TEST(ResourceTest, BuildString) {
  const struct {
    std::string app, type, id, text;
  } cases[] = {
      {" app ", "", "id", "app/id"},
      {"", "", "7", "7"},
      {"", "", "", ""},
      {" ", "\t", "\n", ""},
      {"a", "b", "c", "a/b/c"},
      {"\u3000a\u00a0", "b\r\n", "c d", "a/b/c d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource::BuildString(c.app, c.type, c.id), c.text) << c.text;
  }
}

TEST(ResourceTest, ParseString) {
  const struct {
    std::string text, app, type, id;
  } cases[] = {
      {"/7/", "", "", "7"},          {"a/b/c/d", "a", "b", "c/d"}, {"", "", "", ""},
      {"b/c", "", "b", "c"},         {"a/b/c", "a", "b", "c"},    {"//a//b//", "a", "", "b"},
      {"///", "", "", ""},           {" a / b ", "", " a ", " b "},
  };
  for (const auto& c : cases) {
    const resource::Parts parts = resource::ParseString(c.text);
    EXPECT_EQ(parts.application_name, c.app) << c.text;
    EXPECT_EQ(parts.resource_type, c.type) << c.text;
    EXPECT_EQ(parts.resource_id, c.id) << c.text;
  }
}

TEST(IdentifierJsonTest, Write) {
  const struct {
    std::string id;  // text format
    std::string json;
  } cases[] = {
      {"", R"("null")"},
      {R"(application_name: " ")", R"("null")"},
      {R"(application_name: "a" resource_type: "b" resource_id: "c")", R"("a/b/c")"},
      {R"(resource_id: "7")", R"("7")"},
      {R"(resource_id: "x\"y<")", R"("x\"y\u003c")"},
  };
  for (const auto& c : cases) {
    const rpc::Identifier id = Parse<rpc::Identifier>(c.id);
    EXPECT_EQ(resource::MarshalJSON(id), c.json) << c.id;
    EXPECT_EQ(resource::MarshalJSONPB(id), c.json) << c.id;
    EXPECT_TRUE(nlohmann::json::accept(resource::MarshalJSON(id))) << c.id;
  }
  EXPECT_EQ(resource::MarshalText(Parse<rpc::Identifier>(R"(resource_type: "t" resource_id: "i")")),
            "t/i");
}

TEST(IdentifierJsonTest, Read) {
  const struct {
    std::string json;
    std::string id;  // text format of the result
  } cases[] = {
      {R"("null")", ""},
      {"null", ""},
      {R"("a/b/c")", "application_name: \"a\"\nresource_type: \"b\"\nresource_id: \"c\"\n"},
      {R"("7")", "resource_id: \"7\"\n"},
      {R"("x\"y\u003c")", "resource_id: \"x\\\"y<\"\n"},
      {"b/c", "resource_type: \"b\"\nresource_id: \"c\"\n"},
      {R"(""7"")", "resource_id: \"7\"\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    rpc::Identifier id = Parse<rpc::Identifier>(R"(application_name: "old" resource_id: "old")");
    resource::UnmarshalJSON(c.json, id);
    EXPECT_EQ(Text(id), c.id) << c.json;
    rpc::Identifier pb;
    resource::UnmarshalJSONPB(c.json, pb);
    EXPECT_EQ(Text(pb), c.id) << c.json;
  }
}

TEST(IdentifierJsonTest, RoundTrip) {
  for (const std::string id :
       {R"(application_name: "a" resource_type: "b" resource_id: "c/d")", R"(resource_id: "7")",
        R"(resource_type: "t\\" resource_id: "\"q\" <&>")", ""}) {
    const rpc::Identifier original = Parse<rpc::Identifier>(id);
    rpc::Identifier read;
    resource::UnmarshalJSON(resource::MarshalJSON(original), read);
    EXPECT_EQ(Text(read), Text(original)) << id;
  }
}

}  // namespace
}  // namespace toolkit
