// The rules of the platform's schemas that the generated code and reflection must keep: version
// stamps read through the service option, default JSON names, empty versus absent method options,
// zero values and oneof accessors, the text of unnamed enumeration numbers, the files that
// declare the cloud contracts' symbols, and wire forms that the contracts' peers rely on.

#include <map>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "cloud/config_manage.pb.h"
#include "cloud/device_info.pb.h"
#include "cloud/lift_system_cloud.pb.h"
#include "cloud/rosproxy.pb.h"
#include "cloud/s3_server.pb.h"
#include "robot/track_teaching.pb.h"
#include "cloud/robot_data_sync.pb.h"
#include "cloud/robot_pty.pb.h"
#include "support/descriptors.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

FileDescriptorProto FileOf(const std::string& name) {
  const auto* file = Pool().FindFileByName(name);
  EXPECT_NE(file, nullptr) << name;
  return file != nullptr ? support::FileProtoWithJsonNames(*file) : FileDescriptorProto();
}

TEST(SchemaRulesTest, VersionStampsAreReadThroughTheServiceOption) {
  // The services that carry a stamp; every other service carries none.
  const std::map<std::string, std::string> stamps = {
      {"robot_ping.RobotPingService", "20240129212000"},
      {"robot_pty.PtyService", "20240129212000"},
      {"robot_ota.RobotOTAService", "20240226192000"},
      {"robot_config_manage.RobotConfigManageService", "20240322102000"},
      {"arm_control.ArmControlProxyServer", "20250506212000"},
      {"robot_stream_video.StreamVideoService", "20250714212000"},
      {"arm_control.ArmControlStreamServer", "20250506212000"},
      {"robot_upload_data.RobotUploadDataService", "20240228142000"},
      {"robot_trigger.RobotTriggerService", "20240314212000"},
      {"robot_calibration_manage.RobotCalibrationManageService", "20241101120820"},
      {"live_manage.LiveManage", "20250522212000"},
      {"session_manage.ArmControlSessionServerService", "20250707092000"},
      {"map_transmission.MapTransmission", "20250707100300"},
      {"permission_service.PermissionService", "20240314110000"},
      {"rosproxy.RobotProxy", "20250904101500"},
  };
  const char* const names[] = {
#include "schema_names.inc"
  };
  int services = 0;
  for (const char* name : names) {
    const auto* file = Pool().FindFileByName(name);
    for (int i = 0; file != nullptr && i < file->service_count(); ++i) {
      const auto& service = *file->service(i);
      auto expected = stamps.find(service.full_name());
      EXPECT_EQ(support::ServiceVersionOf(service), expected == stamps.end() ? "" : expected->second)
          << service.full_name();
      services++;
    }
  }
  EXPECT_GT(services, 20);
}

TEST(SchemaRulesTest, JsonNamesAreTheDefaultForms) {
  struct Case {
    const char* file;
    const char* message;
    const char* field;
    const char* json;
  };
  const Case cases[] = {
      {"cloud/robot_pty.proto", "Session", "create_time", "createTime"},
      {"cloud/robot_data_sync.proto", "SyncData", "DeviceId", "DeviceId"},
      {"cloud/map_types.proto", "Polygon", "HAIC_level", "HAICLevel"},
  };
  for (const Case& c : cases) {
    FileDescriptorProto file = FileOf(c.file);
    bool found = false;
    for (const auto& message : file.message_type()) {
      for (const auto& field : message.field()) {
        EXPECT_TRUE(field.has_json_name());
        if (message.name() == c.message && field.name() == c.field) {
          found = true;
          EXPECT_EQ(field.json_name(), c.json);
        }
      }
    }
    EXPECT_TRUE(found) << c.file << " " << c.field;
  }
}

TEST(SchemaRulesTest, EmptyMethodOptionsDifferFromNone) {
  struct Case {
    const char* service;
    const char* method;
    bool has_options;
  };
  const Case cases[] = {
      {"robot_ota.RobotOTAService", "OperationOTA", true},
      {"robot_ota.RobotOTAService", "GetVersion", false},
      {"live_manage.LiveManage", "StartPull", true},
      {"live_manage.LiveManage", "GetVersion", false},
      {"robot_ping.RobotPingService", "Ping", false},
      {"ota_server.OtaServer", "GetRobotRelease", true},
      {"crond_service.CronService", "DelRepeatTest", true},
      {"rosproxy.RobotProxy", "StartTrackTeaching", true},
      {"rosproxy.RobotProxy", "GetVersion", false},
      {"s3_server.S3Server", "UploadFile", false},
  };
  for (const Case& c : cases) {
    const auto* service = Pool().FindServiceByName(c.service);
    ASSERT_NE(service, nullptr) << c.service;
    FileDescriptorProto file = FileOf(service->file()->name());
    const auto& method = file.service(service->index()).method(service->FindMethodByName(c.method)->index());
    EXPECT_EQ(method.has_options(), c.has_options) << c.service << "/" << c.method;
    if (method.has_options()) {
      EXPECT_EQ(method.options().ByteSizeLong(), 0u);
    }
  }
}

TEST(SchemaRulesTest, ZeroValuesOneofsAndUnnamedEnumNumbers) {
  robot_pty::PtyMsg message;
  // Absent message fields read as their empty value; chains need no checks.
  EXPECT_EQ(message.sessionid().uuid(), "");
  EXPECT_EQ(message.type(), robot_pty::PtyMsg::ERROR);
  EXPECT_EQ(message.msg_case(), robot_pty::PtyMsg::MSG_NOT_SET);
  EXPECT_EQ(message.ByteSizeLong(), 0u);

  // Setting one member of the oneof replaces another; the others read as empty.
  message.mutable_sessionid()->set_uuid("0123456789abcdef");
  message.set_data("keys");
  EXPECT_EQ(message.msg_case(), robot_pty::PtyMsg::kData);
  EXPECT_EQ(message.sessionid().uuid(), "");
  EXPECT_EQ(message.win().rows(), 0u);

  // A number without a name is carried, encoded and printed as the number.
  message.set_type(static_cast<robot_pty::PtyMsg::MsgType>(7));
  robot_pty::PtyMsg decoded;
  ASSERT_TRUE(decoded.ParseFromString(message.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(decoded.type()), 7);
  EXPECT_NE(decoded.ShortDebugString().find("type: 7"), std::string::npos) << decoded.ShortDebugString();

  robot_data_sync::SyncData data;
  data.set_boardtype(static_cast<device_info::HardwareBoardType>(7));
  EXPECT_NE(data.ShortDebugString().find("7"), std::string::npos);
}

TEST(SchemaRulesTest, CloudContractsAreFoundByTheirSymbols) {
  const struct {
    const char* symbol;
    const char* file;
  } cases[] = {
      {"ota_server.OtaServer", "cloud/ota_server.proto"},
      {"config_manage.ConfigManageService", "cloud/config_manage.proto"},
      {"rosproxy.RobotProxy", "cloud/rosproxy.proto"},
      {"lift_system_cloud.StatusCode", "cloud/lift_system_cloud.proto"},
      {"permission_service.AdminResponse", "cloud/permission.proto"},
      {"crond_service.CronService", "cloud/cron_service.proto"},
      {"deploy.GitContentService", "cloud/deploy.proto"},
      {"s3_server.S3Type", "cloud/s3_server.proto"},
      {"updown_trans_task.UpDownSyncTaskServer", "cloud/operate_updown_sync_task.proto"},
  };
  for (const auto& c : cases) {
    const auto* file = Pool().FindFileContainingSymbol(c.symbol);
    ASSERT_NE(file, nullptr) << c.symbol;
    EXPECT_EQ(file->name(), c.file);
  }
}

TEST(SchemaRulesTest, CloudContractsEncodeAsTheirPeersExpect) {
  s3_server::S3UploadFileRequest upload;
  upload.set_type(s3_server::S3typeTemp);
  EXPECT_EQ(upload.SerializeAsString(), "\x10\xff\x01");  // 255 is a two-byte varint

  lift_system_cloud::GetLiftRsp lift;
  lift.set_status_code(lift_system_cloud::LIFT_ERROR);
  EXPECT_EQ(lift.SerializeAsString(), "\x08\x0b");

  // This request numbers its fields the other way round from its siblings.
  lift_system_cloud::GetLiftArrivedInfoReq arrived;
  arrived.set_lift_id("L");
  arrived.set_robot_id("R");
  EXPECT_EQ(arrived.SerializeAsString(), "\x0a\x01L\x12\x01R");

  // The proxy's own copies of robot-side messages speak the same wire form where they share fields.
  track_teaching::StartTrackTeachingReq robot_side;
  robot_side.mutable_compartment_map_id()->set_uuid(std::string(16, 'u'));
  robot_side.set_track_type(static_cast<wc_clean_task::CompartmentWorkType>(3));
  robot_side.set_need_relocation(true);
  rosproxy::StartTrackTeachingReq proxy;
  ASSERT_TRUE(proxy.ParseFromString(robot_side.SerializeAsString()));
  EXPECT_EQ(proxy.SerializeAsString(), robot_side.SerializeAsString());
  track_teaching::CompleteTrackTeachingResp done;
  done.set_track_file_path("/tracks/1");
  rosproxy::CompleteTrackTeachingResp fieldless;
  ASSERT_TRUE(fieldless.ParseFromString(done.SerializeAsString()));
  EXPECT_EQ(fieldless.GetReflection()->GetUnknownFields(fieldless).field_count(), 1);

  // A field named after a C++ keyword still has its accessors.
  config_manage::FileContent content;
  content.set_template_("t");
  EXPECT_EQ(content.template_(), "t");
}

}  // namespace
