#include "support/uuid.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/orm_uuid.h"

namespace support {
namespace {

const Uuid kSample = *Uuid::Parse("0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90");

TEST(UuidTest, TextForms) {
  EXPECT_EQ(kSample.String(), "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90");
  EXPECT_EQ(kSample.Hex(), "0b8e4f5261c64a8e9d7f2f1c3b5a7e90");
  EXPECT_EQ(*Uuid::Parse("0B8E4F52-61C6-4A8E-9D7F-2F1C3B5A7E90"), kSample);
  EXPECT_EQ(*Uuid::Parse("0b8e4f5261c64a8e9d7f2f1c3b5a7e90"), kSample);
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  for (std::string_view bad : {"", "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e9", "0b8e4f52x61c6-4a8e-9d7f-2f1c3b5a7e90",
                               "0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7ezz"}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
  Uuid random = Uuid::NewRandom();
  EXPECT_EQ(random.bytes()[6] >> 4, 4);
  EXPECT_EQ(random.bytes()[8] >> 6, 2);
  EXPECT_NE(random, Uuid::NewRandom());
}

// A random source that fails once with `kError`, then gives every byte asked for.
template <int kError>
ssize_t FailsOnceWith(void* buffer, size_t length, unsigned int) {
  static bool failed = false;
  if (!failed) {
    failed = true;
    errno = kError;
    return -1;
  }
  std::memset(buffer, 0x5a, length);
  return static_cast<ssize_t>(length);
}

TEST(UuidTest, RandomSourceFailures) {
  // Interrupted, or not ready yet: tried again.
  EXPECT_EQ(Uuid::NewRandomFrom(FailsOnceWith<EINTR>).bytes()[0], 0x5a);
  EXPECT_EQ(Uuid::NewRandomFrom(FailsOnceWith<EAGAIN>).bytes()[0], 0x5a);
  // Any other failure would only repeat: the process ends with a fatal line.
  EXPECT_EXIT(Uuid::NewRandomFrom(FailsOnceWith<ENOSYS>), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] no random bytes for a new UUID: Function not implemented");
}

TEST(UuidTest, MessageConversions) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no message at all
    std::string error;
  };
  const Case cases[] = {
      {"absent message", std::nullopt, "pbUuid is nil"},
      {"empty field", std::string(), "invalid UUID (got 0 bytes)"},
      {"32 bytes are not cut to 16", std::string(32, 'x'), "invalid UUID (got 32 bytes)"},
      {"15 bytes", std::string(15, 'x'), "invalid UUID (got 15 bytes)"},
  };
  for (const Case& c : cases) {
    utils::UUID message;
    if (c.bytes) message.set_uuid(*c.bytes);
    Result<Uuid> result = ToUUID(c.bytes ? &message : nullptr);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.status().message(), c.error) << c.name;
    EXPECT_EQ(result.status().code(), Code::kUnknown);
  }

  EXPECT_EQ(FromUUID(Uuid()).uuid(), std::string(16, '\0'));
  utils::UUID message = FromUUID(kSample);
  EXPECT_EQ(*ToUUID(&message), kSample);
}

TEST(OrmUuidTest, ColumnTypeAndBinding) {
  ormtype::UUID column(kSample);
  EXPECT_EQ(ormtype::UUID::OrmDataType(), "binary(16)");
  ormtype::SqlExpr expr = column.OrmValue();
  EXPECT_EQ(expr.sql, "?");
  ASSERT_EQ(expr.args.size(), 1u);
  EXPECT_EQ(expr.args[0], std::string(kSample.raw()));
}

TEST(OrmUuidTest, JsonFormIsValidJsonAndRoundTrips) {
  ormtype::UUID column(kSample);
  EXPECT_EQ(column.MarshalJSON(), "\"0b8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90\"");

  ormtype::UUID back;
  ASSERT_TRUE(back.UnmarshalJSON(column.MarshalJSON()).ok());
  EXPECT_EQ(back, column);

  // The older form, the 16 raw bytes, still reads.
  ormtype::UUID legacy;
  ASSERT_TRUE(legacy.UnmarshalJSON(kSample.raw()).ok());
  EXPECT_EQ(legacy, column);

  // Refused input leaves the value as it was. JSON that happens to be 16 bytes long is not the
  // older raw form.
  struct Refused {
    std::string_view json;
    std::string error;
  };
  const Refused refused[] = {
      {"\"0b8e4f52\"", "invalid UUID (got 10 bytes)"},
      {"\"zb8e4f52-61c6-4a8e-9d7f-2f1c3b5a7e90\"", "invalid UUID format"},
      {"\"abcdefghijklmn\"", "invalid UUID (got 16 bytes)"},
      {"1234567890123456", "invalid UUID (got 16 bytes)"},
  };
  ormtype::UUID kept(kSample);
  for (const Refused& c : refused) {
    EXPECT_EQ(kept.UnmarshalJSON(c.json).message(), c.error) << c.json;
    EXPECT_EQ(kept, column) << c.json;
  }
  EXPECT_TRUE(kept.UnmarshalJSON("null").ok());
  EXPECT_EQ(kept, column);
}

}  // namespace
}  // namespace support
