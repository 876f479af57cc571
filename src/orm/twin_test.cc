// The generated twin of a test record with a field of every kind, its conversions and the hook
// points around them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "orm/catalogue.h"
#include "orm/twin.h"
#include "ormtest/columnless.orm.h"
#include "ormtest/sample.orm.h"

// The documented way a back-end adds hooks: a specialisation, visible wherever Hooked converts.
struct HookedLog {
  static inline std::vector<std::string> calls;
};
template <>
struct orm::ConversionHooks<ormtest::Hooked> {
  static support::Status BeforeToORM(const rpc::Context&, const ormtest::Hooked& m, ormtest::HookedORM& t) {
    HookedLog::calls.push_back("BeforeToORM:" + m.name());
    t.Name = "set by hook";  // the fields overwrite it
    return support::Status();
  }
  static support::Status AfterToPB(const rpc::Context&, const ormtest::HookedORM& t, ormtest::Hooked& m) {
    HookedLog::calls.push_back("AfterToPB:" + m.name());
    return support::Status();
  }
};

namespace orm {
namespace {

using ormtest::Sample;
using ormtest::SampleORM;
using support::ormtype::UUID;

const rpc::Context& Ctx() { return *rpc::Context::Background(); }

std::string Bytes16(char first) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(first + i);
  return bytes;
}

UUID UuidColumn(char first) { return UUID(*support::Uuid::FromBytes(Bytes16(first))); }

Sample FullSample() {
  Sample s;
  s.mutable_id()->set_uuid(Bytes16(1));
  s.set_name("name");
  s.mutable_owner_id()->set_uuid(Bytes16(20));
  s.mutable_createdat()->set_seconds(1);
  s.mutable_createdat()->set_nanos(1'500'000'000);
  s.mutable_lifetime()->set_seconds(-1);
  s.mutable_lifetime()->set_nanos(-500'000'000);
  s.set_color(static_cast<ormtest::Color>(99));  // a number without a name
  s.add_colors(ormtest::RED);
  s.set_enabled(true);
  s.set_count(-7);
  s.set_total(1LL << 40);
  s.set_ratio(0.25f);
  s.set_notes("notes");
  s.set_raw(std::string("\x00\xff", 2));
  s.mutable_details()->set_name("inner");
  s.mutable_details()->add_children()->set_name("child");
  s.set_seq(42);
  return s;
}

TEST(TwinTest, EveryKindConvertsAndComesBack) {
  const Sample in = FullSample();
  Converted<SampleORM> twin = ToORM(Ctx(), in);
  ASSERT_TRUE(twin.status.ok()) << twin.status.message();
  const SampleORM& t = twin.value;
  EXPECT_EQ(t.Id, UuidColumn(1));
  EXPECT_EQ(t.OwnerId, UuidColumn(20));
  EXPECT_EQ(t.CreatedAt, (Time{2, 500'000'000}));
  EXPECT_EQ(t.Lifetime, -1'500'000'000);
  EXPECT_EQ(t.Color, 99);
  EXPECT_EQ(t.Total, 1LL << 40);
  EXPECT_EQ(t.Raw, std::string("\x00\xff", 2));
  EXPECT_EQ(t.Details, in.details().SerializeAsString());
  EXPECT_FALSE(t.Extra.has_value());  // this column is NULL when its message is absent
  EXPECT_EQ(t.Seq, 42);

  Converted<Sample> back = ToPB(Ctx(), t);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  Sample want = in;
  want.clear_colors();  // a repeated enumeration has no column
  want.mutable_createdat()->set_seconds(2);
  want.mutable_createdat()->set_nanos(500'000'000);
  want.mutable_extra();  // sub-messages always come back present
  want.mutable_deletedby()->set_uuid(std::string(16, '\0'));  // and UUIDs as 16 bytes
  EXPECT_EQ(back.value.SerializeAsString(), want.SerializeAsString()) << back.value.DebugString();
}

TEST(TwinTest, AnEmptyMessageGivesZeroUuidsNullTimesAndEmptyColumns) {
  Converted<SampleORM> twin = ToORM(Ctx(), Sample());
  ASSERT_TRUE(twin.status.ok());
  EXPECT_EQ(twin.value.Id, UUID());  // the all-zero key, never a null
  EXPECT_FALSE(twin.value.CreatedAt.has_value());
  EXPECT_FALSE(twin.value.Lifetime.has_value());
  EXPECT_EQ(twin.value.Details, std::string());  // empty, not NULL
  EXPECT_FALSE(twin.value.Extra.has_value());

  Sample present;
  present.mutable_extra();  // present but empty: an empty value, not NULL
  EXPECT_EQ(ToORM(Ctx(), present).value.Extra, std::string());

  Converted<Sample> back = ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok());
  EXPECT_EQ(back.value.id().uuid(), std::string(16, '\0'));
  EXPECT_TRUE(back.value.has_owner_id());
  EXPECT_TRUE(back.value.has_details());
  EXPECT_TRUE(back.value.has_extra());
  EXPECT_FALSE(back.value.has_createdat());
  EXPECT_FALSE(back.value.has_lifetime());
}

TEST(TwinTest, AFailedFieldEndsTheConversionWithWhatCameBefore) {
  Sample in = FullSample();
  in.mutable_owner_id()->set_uuid(std::string(15, 'x'));
  Converted<SampleORM> twin = ToORM(Ctx(), in);
  EXPECT_EQ(twin.status.message(), "invalid UUID (got 15 bytes)");
  EXPECT_EQ(twin.value.Id, UuidColumn(1));  // fields 1 and 2 came first
  EXPECT_EQ(twin.value.Name, "name");
  EXPECT_EQ(twin.value.OwnerId, UUID());  // the failing field and those after it are empty
  EXPECT_FALSE(twin.value.CreatedAt.has_value());
  EXPECT_EQ(twin.value.Seq, 0);

  // Text that is not UTF-8, wherever it lies in a message kept as bytes.
  const struct {
    const char* where;
    std::function<void(ormtest::Inner&)> spoil;
  } spoiled[] = {
      {"a nested message's string",
       [](ormtest::Inner& m) { m.mutable_children(0)->set_name("\xff"); }},
      {"a repeated string", [](ormtest::Inner& m) { m.add_tags("fine"); m.add_tags("\xff"); }},
      {"a map's value", [](ormtest::Inner& m) { (*m.mutable_labels())["fine"] = "\xff"; }},
      {"a map's key", [](ormtest::Inner& m) { (*m.mutable_labels())["\xff"] = "fine"; }},
  };
  for (const auto& c : spoiled) {
    SCOPED_TRACE(c.where);
    Sample bad_text = FullSample();
    c.spoil(*bad_text.mutable_details());
    twin = ToORM(Ctx(), bad_text);
    EXPECT_EQ(twin.status.message(), "string field contains invalid UTF-8");
    EXPECT_EQ(twin.value.Raw, bad_text.raw());
    EXPECT_FALSE(twin.value.Details.has_value());  // nothing was stored
  }
}

// A map's entries are kept in a hash table whose order differs from one message to the next:
// equal records, their maps filled in opposite orders, must still give equal rows.
TEST(TwinTest, EqualRecordsGiveEqualBytes) {
  Sample forward = FullSample();
  Sample backward = FullSample();
  ormtest::Inner* child_forward = forward.mutable_details()->mutable_children(0);
  ormtest::Inner* child_backward = backward.mutable_details()->mutable_children(0);
  constexpr int kEntries = 16;
  for (int i = 0; i < kEntries; ++i) {
    const std::string up = "key" + std::to_string(i);
    const std::string down = "key" + std::to_string(kEntries - 1 - i);
    (*forward.mutable_details()->mutable_labels())[up] = "v" + up;
    (*backward.mutable_details()->mutable_labels())[down] = "v" + down;
    (*child_forward->mutable_labels())[up] = up;
    (*child_backward->mutable_labels())[down] = down;
  }
  const SampleORM a = ToORM(Ctx(), forward).value;
  const SampleORM b = ToORM(Ctx(), backward).value;
  ASSERT_TRUE(a.Details.has_value());
  EXPECT_EQ(a.Details, b.Details);
  const TwinInfo* info = FindTwin("ormtest.Sample");
  EXPECT_EQ(info->to_row(backward).value, info->to_row(forward).value);

  // The bytes still read back as the record.
  Converted<Sample> back = ToPB(Ctx(), b);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back.value.details(),
                                                                 forward.details()));
}

TEST(TwinTest, StoredBytesThatDoNotDecodeFailToPB) {
  SampleORM t = ToORM(Ctx(), FullSample()).value;
  t.Details = std::string("\x0a\x05" "ab", 4);  // a length that runs past the end
  Converted<Sample> back = ToPB(Ctx(), t);
  EXPECT_EQ(back.status.message(), "cannot decode ormtest.Inner: invalid encoding");
  EXPECT_EQ(back.value.raw(), std::string("\x00\xff", 2));  // field 13 came before
  EXPECT_TRUE(back.value.has_details());
  EXPECT_FALSE(back.value.has_extra());  // field 15 came after
  EXPECT_EQ(back.value.seq(), 0);
}

// Hooks handed in explicitly; each records its call and may fail.
struct ScriptedHooks {
  static inline std::vector<std::string> calls;
  static inline std::string fail_at;
  static support::Status Call(const std::string& point) {
    calls.push_back(point);
    return point == fail_at ? support::Status::Error(point + " failed") : support::Status();
  }
  static support::Status BeforeToORM(const rpc::Context&, const Sample&, SampleORM& t) {
    t.Name = "from hook";
    return Call("BeforeToORM");
  }
  static support::Status AfterToORM(const rpc::Context&, const Sample&, SampleORM& t) {
    t.Total += 1;
    return Call("AfterToORM");
  }
  static support::Status BeforeToPB(const rpc::Context&, const SampleORM&, Sample& m) {
    m.set_notes("from hook");
    return Call("BeforeToPB");
  }
  static support::Status AfterToPB(const rpc::Context&, const SampleORM&, Sample& m) {
    m.set_count(m.count() + 1);
    return Call("AfterToPB");
  }
};

TEST(TwinTest, HooksAreAskedAroundTheFieldsAndTheirErrorsEndTheConversion) {
  const Sample in = FullSample();
  struct Case {
    std::string fail_at;
    bool bad_field;  // a UUID of 15 bytes
    std::vector<std::string> calls;
    std::string error;
  };
  const Case to_orm[] = {
      {"", false, {"BeforeToORM", "AfterToORM"}, ""},
      {"BeforeToORM", false, {"BeforeToORM"}, "BeforeToORM failed"},
      {"AfterToORM", false, {"BeforeToORM", "AfterToORM"}, "AfterToORM failed"},
      {"", true, {"BeforeToORM"}, "invalid UUID (got 15 bytes)"},
  };
  for (const Case& c : to_orm) {
    ScriptedHooks::calls.clear();
    ScriptedHooks::fail_at = c.fail_at;
    Sample message = in;
    if (c.bad_field) message.mutable_owner_id()->set_uuid(std::string(15, 'x'));
    Converted<SampleORM> twin = ToORM<Sample, ScriptedHooks>(Ctx(), message);
    EXPECT_EQ(ScriptedHooks::calls, c.calls) << c.fail_at;
    EXPECT_EQ(twin.status.message(), c.error) << c.fail_at;
    if (c.fail_at == "BeforeToORM") {
      EXPECT_EQ(twin.value.Name, "from hook");  // as the hook left it
      EXPECT_EQ(twin.value.Id, UUID());
    }
    if (c.fail_at == "AfterToORM") {
      EXPECT_EQ(twin.value.Total, (1LL << 40) + 1);
    }
  }

  const SampleORM twin = ToORM(Ctx(), in).value;
  const Case to_pb[] = {
      {"", false, {"BeforeToPB", "AfterToPB"}, ""},
      {"BeforeToPB", false, {"BeforeToPB"}, "BeforeToPB failed"},
      {"AfterToPB", false, {"BeforeToPB", "AfterToPB"}, "AfterToPB failed"},
  };
  for (const Case& c : to_pb) {
    ScriptedHooks::calls.clear();
    ScriptedHooks::fail_at = c.fail_at;
    Converted<Sample> message = ToPB<SampleORM, ScriptedHooks>(Ctx(), twin);
    EXPECT_EQ(ScriptedHooks::calls, c.calls) << c.fail_at;
    EXPECT_EQ(message.status.message(), c.error) << c.fail_at;
    if (c.fail_at == "BeforeToPB") {
      EXPECT_EQ(message.value.notes(), "from hook");
      EXPECT_FALSE(message.value.has_id());
    } else {
      EXPECT_EQ(message.value.notes(), "notes");  // the fields overwrote the hook's value
      EXPECT_EQ(message.value.count(), -6);       // AfterToPB saw the filled message
    }
  }
}

// Every hook point as an overload set, of which the form for Sample is the one a conversion of
// Sample calls; and every point as a template.
struct HookForms {
  static inline std::vector<std::string> calls;
  static support::Status Call(const std::string& point) {
    calls.push_back(point);
    return support::Status();
  }
};
struct OverloadedHooks : HookForms {
  static support::Status BeforeToORM(const rpc::Context&, const Sample&, SampleORM&) {
    return Call("BeforeToORM");
  }
  static support::Status BeforeToORM(const rpc::Context&, const ormtest::Hooked&,
                                     ormtest::HookedORM&) {
    return Call("BeforeToORM of Hooked");
  }
  static support::Status AfterToORM(const rpc::Context&, const Sample&, SampleORM&) {
    return Call("AfterToORM");
  }
  static support::Status AfterToORM(const rpc::Context&, const Sample&, ormtest::HookedORM&) {
    return Call("AfterToORM to HookedORM");
  }
  static support::Status BeforeToPB(const rpc::Context&, const SampleORM&, Sample&) {
    return Call("BeforeToPB");
  }
  static support::Status BeforeToPB(const rpc::Context&, const SampleORM&, ormtest::Hooked&) {
    return Call("BeforeToPB to Hooked");
  }
  static support::Status AfterToPB(const rpc::Context&, const SampleORM&, Sample&) {
    return Call("AfterToPB");
  }
  static support::Status AfterToPB(const rpc::Context&, const ormtest::HookedORM&, Sample&) {
    return Call("AfterToPB of HookedORM");
  }
};
struct TemplateHooks : HookForms {
  static support::Status BeforeToORM(const rpc::Context&, const auto&, auto&) {
    return Call("BeforeToORM");
  }
  template <typename Message, typename Twin>
  static support::Status AfterToORM(const rpc::Context&, const Message&, Twin&) {
    return Call("AfterToORM");
  }
  static support::Status BeforeToPB(const rpc::Context&, const auto&, auto&) {
    return Call("BeforeToPB");
  }
  template <typename Twin, typename Message>
  static support::Status AfterToPB(const rpc::Context&, const Twin&, Message&) {
    return Call("AfterToPB");
  }
};

template <typename Hooks>
std::vector<std::string> HooksAskedOnTheWayThereAndBack() {
  HookForms::calls.clear();
  Converted<SampleORM> twin = ToORM<Sample, Hooks>(Ctx(), FullSample());
  EXPECT_TRUE(twin.status.ok()) << twin.status.message();
  EXPECT_TRUE((ToPB<SampleORM, Hooks>(Ctx(), twin.value).status.ok()));
  return HookForms::calls;
}

TEST(TwinTest, HooksGivenAsOverloadsOrTemplatesAreAsked) {
  const std::vector<std::string> every_point = {"BeforeToORM", "AfterToORM", "BeforeToPB",
                                                "AfterToPB"};
  EXPECT_EQ(HooksAskedOnTheWayThereAndBack<OverloadedHooks>(), every_point);
  EXPECT_EQ(HooksAskedOnTheWayThereAndBack<TemplateHooks>(), every_point);
}

TEST(TwinTest, ASpecialisedHookTemplateIsAskedWithoutNamingIt) {
  HookedLog::calls.clear();
  ormtest::Hooked in;
  in.set_name("n");
  Converted<ormtest::HookedORM> twin = ToORM(Ctx(), in);
  EXPECT_EQ(twin.value.Name, "n");
  Converted<ormtest::Hooked> back = ToPB(Ctx(), twin.value);
  EXPECT_TRUE(back.status.ok());
  EXPECT_EQ(HookedLog::calls, (std::vector<std::string>{"BeforeToORM:n", "AfterToPB:n"}));
}

TEST(TwinTest, TheCatalogueDescribesTheColumns) {
  const TwinInfo* info = FindTwin("ormtest.Sample");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->twin, "SampleORM");
  EXPECT_EQ(info->table, SampleORM::TableName());
  EXPECT_EQ(info->table, "samples");
  std::vector<std::string> columns;
  for (const Column& c : info->columns) {
    columns.push_back(std::string(c.field) + " " + std::string(c.name) + " " +
                      std::string(KindName(c.kind)) + " [" + std::string(c.tag) + "]");
  }
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "Color color enum []",
                         "Count count int32 []",
                         "CreatedAt created_at time []",
                         "DeletedBy deleted_by uuid []",
                         "Details details message [type:blob]",
                         "Enabled enabled bool []",
                         "Extra extra message [type:tinyblob]",
                         "Id id uuid [type:binary(16);default:(UUID_TO_BIN(UUID()));primaryKey]",
                         "Lifetime lifetime duration []",
                         "Name name text []",
                         "Notes notes text [type:text]",
                         "OwnerId owner_id uuid []",
                         "Ratio ratio float []",
                         "Raw raw bytes [type:bytea]",
                         "Seq seq int64 [primaryKey;autoIncrement]",
                         "Total total int64 []",
                     }));

  // A row holds each column in the alternative its kind promises.
  Converted<Row> row = info->to_row(FullSample());
  ASSERT_TRUE(row.status.ok());
  ASSERT_EQ(row.value.size(), info->columns.size());
  EXPECT_EQ(row.value[0], Value(int64_t{99}));
  EXPECT_EQ(row.value[2], Value(Time{2, 500'000'000}));
  EXPECT_EQ(row.value[6], Value());  // Extra: NULL
  EXPECT_EQ(row.value[7], Value(Bytes{Bytes16(1)}));
  EXPECT_EQ(row.value[8], Value(int64_t{-1'500'000'000}));
  EXPECT_EQ(row.value[9], Value(Text{"name"}));
  EXPECT_EQ(row.value[12], Value(double{0.25}));

  // A record of another type is refused, not misread.
  EXPECT_EQ(info->to_row(ormtest::Hooked()).status.message(),
            "expected a ormtest.Sample, got a ormtest.Hooked");
}

// A record of the twin's type that is not of its generated class (a dynamic message) is read
// through its encoding, which a decoder refuses where a string holds text that is not UTF-8: the
// refusal names the field, not the text.
TEST(TwinTest, TheCatalogueReadsDynamicRecordsAndNamesTheFieldItCannotRead) {
  const TwinInfo* info = FindTwin("ormtest.Sample");
  ASSERT_NE(info, nullptr);
  google::protobuf::DynamicMessageFactory factory;
  const auto dynamic = [&](const Sample& record) {
    std::unique_ptr<google::protobuf::Message> message(
        factory.GetPrototype(Sample::descriptor())->New());
    message->CopyFrom(record);
    return message;
  };
  Converted<Row> row = info->to_row(*dynamic(FullSample()));
  ASSERT_TRUE(row.status.ok()) << row.status.message();
  EXPECT_EQ(row.value, info->to_row(FullSample()).value);

  const struct {
    std::function<void(Sample&)> spoil;
    std::string field;
  } cases[] = {
      {[](Sample& s) { s.set_name("ok \xff\n"); }, "Name"},
      {[](Sample& s) { s.mutable_details()->mutable_children(0)->set_name("\xc3"); },
       "Details.children[0].name"},
      {[](Sample& s) {
         s.mutable_extra()->add_tags("fine");
         s.mutable_extra()->add_tags("\xed\xa0\x80");
       },
       "Extra.tags[1]"},
      {[](Sample& s) { (*s.mutable_details()->mutable_labels())["fine"] = "\xff"; },
       "Details.labels.value"},
      {[](Sample& s) { (*s.mutable_details()->mutable_labels())["\xff"] = "fine"; },
       "Details.labels.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Sample spoiled = FullSample();
    c.spoil(spoiled);
    EXPECT_EQ(info->to_row(*dynamic(spoiled)).status.message(),
              "cannot read the ormtest.Sample given: field " + c.field +
                  " holds text that is not UTF-8");
  }
}

TEST(TwinTest, RecordsWithoutColumnsConvertBothWaysAndAreCatalogued) {
  ormtest::Palette palette;
  palette.add_colors(ormtest::RED);
  Converted<ormtest::PaletteORM> twin = ToORM(Ctx(), palette);
  ASSERT_TRUE(twin.status.ok()) << twin.status.message();
  Converted<ormtest::Palette> back = ToPB(Ctx(), twin.value);
  ASSERT_TRUE(back.status.ok()) << back.status.message();
  EXPECT_EQ(back.value.colors_size(), 0);  // a repeated enumeration has no column

  Converted<ormtest::BlankORM> blank = ToORM(Ctx(), ormtest::Blank());
  ASSERT_TRUE(blank.status.ok()) << blank.status.message();
  EXPECT_TRUE(ToPB(Ctx(), blank.value).status.ok());

  const struct {
    const google::protobuf::Message& record;
    std::string_view table;
  } records[] = {{ormtest::Blank(), "blanks"}, {palette, "palettes"}};
  for (const auto& r : records) {
    const TwinInfo* info = FindTwin(r.record.GetDescriptor()->full_name());
    ASSERT_NE(info, nullptr) << r.table;
    EXPECT_EQ(info->table, r.table);
    EXPECT_TRUE(info->columns.empty()) << r.table;
    Converted<Row> row = info->to_row(r.record);
    EXPECT_TRUE(row.status.ok()) << r.table;
    EXPECT_TRUE(row.value.empty()) << r.table;
  }
}

}  // namespace
}  // namespace orm
