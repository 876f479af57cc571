#include "daemon/services/hardware_snapshot.h"

#include <gtest/gtest.h>

#include <string>


namespace sysservd {
namespace {

TEST(StrToUtilsUuIDTest, AcceptsEveryTextFormOfTheSameUuid) {
  const std::string bytes("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  const char* forms[] = {
      "12345678-9abc-def0-0123-456789abcdef",
      "12345678-9ABC-DEF0-0123-456789ABCDEF",
      "123456789abcdef00123456789abcdef",
      "{12345678-9abc-def0-0123-456789abcdef}",
      "urn:uuid:12345678-9abc-def0-0123-456789abcdef",
      "URN:UUID:12345678-9abc-def0-0123-456789abcdef",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    support::Result<utils::UUID> parsed = StrToUtilsUuID(form);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_TRUE(parsed->uuid() == bytes);
  }
}

TEST(StrToUtilsUuIDTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"12345678-9abc-def0-0123-456789abcde", "invalid UUID length: 35"},
      {"12345678-9abc-def0-0123-456789abcdeg", "invalid UUID format"},
      {"12345678x9abc-def0-0123-456789abcdef", "invalid UUID format"},
      {"123456789-abc-def0-0123-456789abcdef", "invalid UUID format"},
      {"12345678-9abc-def0-0123-456789abcdex", "invalid UUID format"},
      {"123456789abcdef0123456789abcdefg", "invalid UUID format"},
      {"(12345678-9abc-def0-0123-456789abcdef)", "invalid UUID format"},
      {"urn:uuix:12345678-9abc-def0-0123-456789abcdef", "invalid urn prefix: \"urn:uuix:\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    support::Result<utils::UUID> parsed = StrToUtilsUuID(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), support::Code::kUnknown);
    EXPECT_EQ(parsed.status().message(), c.error);
  }
}

}  // namespace
}  // namespace sysservd
