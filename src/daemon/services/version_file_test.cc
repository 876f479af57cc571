#include "daemon/services/version_file.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/test_files.h"

namespace sysservd {
namespace {

constexpr char kId[] = "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90";

TEST(VersionFileTest, EncodesBlockStyleWithSortedKeysAndQuotesOtherTypes) {
  EXPECT_EQ(*EncodeVersionFile({}), "{}\n");

  std::map<std::string, VersionRecord> records = {
      {"robot.yaml", {kId, "1.0.3"}},
      {"2", {kId, "v2"}},
      {"arm/limits.yaml", {kId, "2"}},
      {"b", {kId, ""}},
      {"c", {kId, "1.0"}},
      {"d", {kId, "true"}},
      {"e", {kId, "null"}},
      {"f", {kId, "2024-03-22"}},
      {"g", {kId, "0x1F"}},
      {"h", {kId, "yes"}},
      {"i", {kId, "a: b"}},
      // Texts that would read otherwise plain for reasons other than their type are quoted where
      // they would; elsewhere they stay plain.
      {"--- notes.yaml", {kId, "1.0.3\r"}},
      {"... x", {kId, "--- x"}},
      {"---", {kId, "... x"}},
      // Noncharacters, which the emitter cannot quote, are escaped where quotes are needed.
      {"j", {kId, "v\xef\xbf\xbf\xf4\x8f\xbf\xbf: \xc3\xa9"}},
      {"k", {kId, "v\xef\xbf\xbf"}},
  };
  const std::string entry = std::string(":\n  id: ") + kId + "\n  version: ";
  EXPECT_EQ(*EncodeVersionFile(records),
            "---" + entry + "... x\n" +
            "\"--- notes.yaml\"" + entry + "\"1.0.3\\r\"\n" +
            "\"... x\"" + entry + "--- x\n" +
            "\"2\"" + entry + "v2\n" +
            "arm/limits.yaml" + entry + "\"2\"\n" +
            "b" + entry + "\"\"\n" +
            "c" + entry + "\"1.0\"\n" +
            "d" + entry + "\"true\"\n" +
            "e" + entry + "\"null\"\n" +
            "f" + entry + "\"2024-03-22\"\n" +
            "g" + entry + "\"0x1F\"\n" +
            "h" + entry + "\"yes\"\n" +
            "i" + entry + "\"a: b\"\n" +
            "j" + entry + "\"v\\uFFFF\\U0010FFFF: \\u00E9\"\n" +
            "k" + entry + "v\xef\xbf\xbf\n" +
            "robot.yaml" + entry + "1.0.3\n");
}

TEST(VersionFileTest, RecognisesTextsThatYamlReadsAsOtherTypes) {
  const char* other[] = {"", "~", "null", "True", "no", "OFF", "<<", "0", "-7", "+12", "1_000",
                         "0b101", "0o17", "0x1F", "1.0", "1.", ".5", "-2.5e-3", "1e3", "+.inf",
                         ".NaN", "1:30", "-1:30:15.5", "2024-03-22", "2024-3-2",
                         "2024-03-22T10:20:30Z", "2024-03-22 10:20:30.5 +08:00",
                         "2024-03-22t10:20:30-8", "20240322"};
  const char* text[] = {"v2", "1.0.3", "1.0-beta", "0x", "0b2", "1e", "e3", "1:75", "12:",
                        "2024-03-22T10:20", "2024-03-22X", "--1", ".", "-", "+",
                        "nulls", "yes!", "0.1.2", "1_0.0_1.2", "版本"};
  for (const char* t : other) EXPECT_TRUE(YamlReadsAsOtherType(t)) << t;
  for (const char* t : text) EXPECT_FALSE(YamlReadsAsOtherType(t)) << t;
}

TEST(VersionFileTest, WhatIsWrittenReadsBackAsItself) {
  const std::string texts[] = {"2",    "-7",  "1.0",  "1e3", ".5",  "0o17", "0b101", "1:30",
                               "true", "Off", "NULL", "~",   "",    ".inf", "<<",   "2024-03-22",
                               "2024-03-22T10:20:00Z", "v1", "1.0.3", "a b", " padded ", "#x",
                               "line\nbreak", "版本 2", "-", "- x", "?", ":x", "'q'", "\"dq\"",
                               "@at", "!bang", "&anchor", "*alias", "%pct", "|pipe", ">gt",
                               "--- notes.yaml", "... x", "---", "...", "--- ", "...\t", "\r",
                               "1.0.3\r", "cr\r\nlf", "\t", "tab\tin", std::string("nul\0", 4),
                               "\x7f", "\xef\xbb\xbf" "bom", "nel\xc2\x85", "ls\xe2\x80\xa8",
                               std::string(1100, 'k'), std::string(1023, 'k'),
                               // too long for an implicit key once quoted and escaped
                               std::string(1022, 'k') + "\r", std::string(300, '\x06'),
                               // noncharacters
                               "\xef\xbf\xbf", "\xef\xb7\x90 x", "\xf4\x8f\xbf\xbe"};
  std::map<std::string, VersionRecord> records;
  for (const std::string& text : texts) records[text] = {text, text};
  auto encoded = EncodeVersionFile(records);
  ASSERT_TRUE(encoded.ok()) << encoded.status().message();
  auto decoded = DecodeVersionFile(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  ASSERT_EQ(decoded->size(), records.size());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const VersionEntry& entry = decoded->at(text);
    EXPECT_EQ(entry.id, text);
    EXPECT_EQ(entry.version, text);
  }
}

TEST(VersionFileTest, DecodesOnlyTextAsText) {
  struct Case {
    std::string file;
    std::optional<std::string> id;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"a:\n  id: x\n  version: \"2\"\n", "x", "2"},
      {"a:\n  id: x\n  version: '2'\n", "x", "2"},
      {"a:\n  id: x\n  version: !!str 2\n", "x", "2"},
      {"a:\n  id: x\n  version: 2\n", "x", std::nullopt},
      {"a:\n  id: x\n  version: 1.5\n", "x", std::nullopt},
      {"a:\n  id: x\n  version: true\n", "x", std::nullopt},
      {"a:\n  id: x\n  version:\n", "x", std::nullopt},
      {"a:\n  id: [x]\n  version: v1\n", std::nullopt, "v1"},
      {"a:\n  version: v1\n", std::nullopt, "v1"},
      {"a: {id: x, version: v1, other: 3}\n", "x", "v1"},
      {"a: 2\n", std::nullopt, std::nullopt},
      {"a: [x, v1]\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = DecodeVersionFile(c.file);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->at("a").id, c.id);
    EXPECT_EQ(decoded->at("a").version, c.version);
  }
}

TEST(VersionFileTest, EmptyFilesAreEmptySetsAndOtherShapesAreErrors) {
  for (const char* empty : {"", "\n", "# nothing yet\n", "{}\n", "~\n"}) {
    auto decoded = DecodeVersionFile(empty);
    ASSERT_TRUE(decoded.ok()) << empty;
    EXPECT_TRUE(decoded->empty()) << empty;
  }
  struct Case {
    std::string file;
    std::string error;  // a prefix of the error
  };
  const Case errors[] = {
      {"- a.yaml\n", "version file is not a YAML mapping"},
      {"just text\n", "version file is not a YAML mapping"},
      {"[a, b]: x\n", "version file has a key that is not text"},
      {"a: [\n", "yaml-cpp: error at line"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.file);
    auto decoded = DecodeVersionFile(c.file);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.status().message().rfind(c.error, 0), 0u) << decoded.status().message();
  }

  testing_support::TempDir dir;
  auto missing = ReadVersionsFile(dir.File("missing.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + dir.File("missing.yaml") + ": No such file or directory");
  auto read = ReadVersionsFile(dir.Write("v.yaml", std::string("a:\n  id: x\n  version: \"2\"\n")));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->at("a").version, "2");
}

}  // namespace
}  // namespace sysservd
