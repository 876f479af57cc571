// The twins and list hooks of every record file, checked against the rules they are made by: the
// catalogue is walked, so a record added later is checked without a new test.

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "options/orm.pb.h"
#include "orm/catalogue.h"
#include "protoc-gen-orm/naming.h"
#include "records/hook_cases.h"
#include "records/list_filters.h"

namespace records::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

const char* const kSchemaNames[] = {
#include "schema_names.inc"
};

std::vector<const Descriptor*> AllRecords() {
  std::vector<const Descriptor*> records;
  for (const char* name : kSchemaNames) {
    const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) continue;  // the schema test reports it
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* message = file->message_type(i);
      if (message->options().GetExtension(orm::opts).ormable()) records.push_back(message);
    }
  }
  return records;
}

// The tag a column's field calls for, written out from its ORM option.
std::string ExpectedTag(const FieldDescriptor& field) {
  if (!field.options().HasExtension(orm::field)) {
    return field.type() == FieldDescriptor::TYPE_BYTES ? "type:bytea" : "";
  }
  const orm::OrmTag& tag = field.options().GetExtension(orm::field).tag();
  std::string text = tag.type().empty() ? "" : "type:" + tag.type();
  for (auto [set, part] : {std::pair{tag.primary_key(), "primaryKey"},
                           std::pair{tag.auto_increment(), "autoIncrement"}}) {
    if (set) text += (text.empty() ? "" : ";") + std::string(part);
  }
  return text;
}

orm::Kind ExpectedKind(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE: {
      const std::string& type = field.message_type()->full_name();
      if (type == "utils.UUID") return orm::Kind::kUuid;
      if (type == "google.protobuf.Timestamp") return orm::Kind::kTime;
      if (type == "google.protobuf.Duration") return orm::Kind::kDuration;
      return orm::Kind::kMessage;
    }
    case FieldDescriptor::TYPE_ENUM: return orm::Kind::kEnum;
    case FieldDescriptor::TYPE_BOOL: return orm::Kind::kBool;
    case FieldDescriptor::TYPE_INT32: return orm::Kind::kInt32;
    case FieldDescriptor::TYPE_INT64: return orm::Kind::kInt64;
    case FieldDescriptor::TYPE_FLOAT: return orm::Kind::kFloat;
    case FieldDescriptor::TYPE_STRING: return orm::Kind::kText;
    default: return orm::Kind::kBytes;
  }
}

TEST(RecordsTest, EveryRecordHasATwinMadeByTheRules) {
  const std::vector<const Descriptor*> records = AllRecords();
  ASSERT_FALSE(records.empty());
  for (const Descriptor* record : records) {
    SCOPED_TRACE(record->full_name());
    const orm::TwinInfo* twin = orm::FindTwin(record->full_name());
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->twin, record->name() + "ORM");
    EXPECT_EQ(twin->table, ormgen::ConventionalTableName(record->name()));

    // One column per field but repeated enumerations, in the order of the member names.
    std::vector<std::string> want;
    for (int i = 0; i < record->field_count(); ++i) {
      const FieldDescriptor& field = *record->field(i);
      if (field.is_repeated() && field.type() == FieldDescriptor::TYPE_ENUM) continue;
      const std::string member = ormgen::MemberName(field.name());
      want.push_back(member + " " + ormgen::ColumnName(member) + " " +
                     std::string(orm::KindName(ExpectedKind(field))) + " [" + ExpectedTag(field) + "]");
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const orm::Column& c : twin->columns) {
      got.push_back(std::string(c.field) + " " + std::string(c.name) + " " +
                    std::string(orm::KindName(c.kind)) + " [" + std::string(c.tag) + "]");
    }
    EXPECT_EQ(got, want);
  }
}

TEST(RecordsTest, NoTwoRecordsShareATable) {
  std::map<std::string_view, std::string_view> owners;
  for (const orm::TwinInfo* twin : orm::AllTwins()) {
    auto [it, fresh] = owners.emplace(twin->table, twin->record);
    EXPECT_TRUE(fresh) << twin->table << " holds " << it->second << " and " << twin->record;
  }
}

TEST(RecordsTest, EveryListedTableNamesARecord) {
  std::set<std::string> records;
  for (const Descriptor* record : AllRecords()) records.insert(record->full_name());
  std::ifstream tables(ORM_TABLES_FILE);
  ASSERT_TRUE(tables) << ORM_TABLES_FILE;
  std::string line;
  while (std::getline(tables, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string record, table;
    if (!(words >> record >> table)) continue;
    EXPECT_TRUE(records.contains(record)) << record << " is listed but is no record";
    const std::string name = record.substr(record.rfind('.') + 1);
    EXPECT_EQ(table, ormgen::ConventionalTableName(name)) << record;
  }
}

TEST(RecordsTest, EveryListHookIsNamedAfterItsRequestAndListsARecordWithATwin) {
  const std::vector<const orm::ListHookInfo*> hooks = orm::AllListHooks();
  ASSERT_FALSE(hooks.empty());
  for (const orm::ListHookInfo* hook : hooks) {
    const Descriptor& request = *hook->request_type();
    SCOPED_TRACE(request.full_name());
    ASSERT_TRUE(request.name().starts_with("List") && request.name().ends_with("Req"));
    const std::string entity = request.name().substr(4, request.name().size() - 7);
    EXPECT_EQ(hook->name, "BeforeList" + entity);
    const Descriptor* record = orm::ListedRecord(request);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(orm::FindTwin(record->full_name()), nullptr);
  }
}

TEST(RecordsTest, HooksAddTheirConditionsInOrderOrRefuseTheFilter) {
  const orm::Query base = orm::Query().Where("base = ?", int64_t{1});
  for (const HookCase& c : AllHookCases()) {
    SCOPED_TRACE(c.name);
    const orm::ListHookInfo* hook = orm::FindListHook(c.request->GetDescriptor()->full_name());
    ASSERT_NE(hook, nullptr);
    support::Result<orm::Query> got = hook->hook(*rpc::Context::Background(), *c.request, base);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    std::vector<orm::Term> want = base.terms();
    want.insert(want.end(), c.terms.begin(), c.terms.end());
    EXPECT_EQ(got->terms(), want);
    EXPECT_TRUE(got->WhereSql().ok());
  }
}

// Hooks write column names into condition text; only a name written in the code can be one.
static_assert(std::is_constructible_v<ColumnName, const char (&)[12]>);
static_assert(!std::is_constructible_v<ColumnName, std::string>);
static_assert(!std::is_constructible_v<ColumnName, std::string_view>);
static_assert(!std::is_constructible_v<ColumnName, const char*>);

TEST(RecordsTest, NamingRules) {
  const struct {
    const char* field;
    const char* member;
    const char* column;
  } cases[] = {
      {"device_id", "DeviceId", "device_id"},
      {"Id", "Id", "id"},
      {"id", "Id", "id"},
      {"AlertLevel", "AlertLevel", "alert_level"},
      {"S3Key", "S3Key", "s3_key"},
      {"s3_key", "S3Key", "s3_key"},
      {"MapSourceFileMd5", "MapSourceFileMd5", "map_source_file_md5"},
      {"map_pbstream_md5", "MapPbstreamMd5", "map_pbstream_md5"},
      {"PBStreamAddr", "PBStreamAddr", "pb_stream_addr"},
      {"HAIC_level", "HAICLevel", "haic_level"},
      {"deviceId", "DeviceId", "device_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ormgen::MemberName(c.field), c.member) << c.field;
    EXPECT_EQ(ormgen::ColumnName(c.member), c.column) << c.member;
  }
  const struct {
    const char* record;
    const char* table;
  } tables[] = {
      {"OperateConfigFile", "operate_config_files"}, {"ZoneData", "zone_data"},
      {"DirtyDetectData", "dirty_detect_data"},      {"EditLayouts", "edit_layouts"},
      {"PointOfInterest", "point_of_interests"},     {"UpDownSyncTaskInfo", "up_down_sync_task_infos"},
  };
  for (const auto& t : tables) EXPECT_EQ(ormgen::ConventionalTableName(t.record), t.table);
}

}  // namespace
}  // namespace records::testing
