#include "daemon/services/video_relay.h"

#include <filesystem>
#include <future>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/services/hardware_snapshot.h"
#include "fakes/relay_peers.h"
#include "rpc/grpc_host.h"
#include "support/call_costs.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/threads.h"
#include "support/uuid.h"

namespace sysservd {
namespace {

using namespace std::chrono_literals;
using robot_stream_video::CloseStreamVideoReq;
using robot_stream_video::OpenStreamVideoReq;
using robot_stream_video::OpenStreamVideoResp;
using ::testing::HasSubstr;

constexpr char kSessionId[] = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
constexpr char kToken[] = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
constexpr char kOtherSessionId[] = "11111111-2222-4333-8444-555555555555";
constexpr char kDeviceId[] = "robot-0042";

OpenStreamVideoReq OpenRequest(const std::string& session_id = kSessionId) {
  OpenStreamVideoReq request;
  request.set_sessionid(session_id);
  request.set_token(kToken);
  request.set_resolution(static_cast<robot_stream_video::Resolution>(1));
  return request;
}

// OpenRequest() made `bytes` bytes long as sent, with a field this schema does not know as padding.
OpenStreamVideoReq OpenRequestOf(size_t bytes) {
  OpenStreamVideoReq request = OpenRequest();
  std::string* padding = request.GetReflection()->MutableUnknownFields(&request)->AddLengthDelimited(100);
  padding->assign(bytes, 'p');
  while (request.ByteSizeLong() > bytes) padding->pop_back();
  return request;
}

CloseStreamVideoReq CloseRequest(const std::string& session_id = kSessionId) {
  CloseStreamVideoReq request;
  request.set_sessionid(session_id);
  request.set_token(kToken);
  return request;
}

std::string Raw(const std::string& uuid_text) {
  return std::string(support::Uuid::Parse(uuid_text)->raw());
}

// Serves `service` on a host of its own for one OpenStreamVideo from the cloud, and answers it.
// The host goes with the call: the background work holds only the service's peers.
void OpenOnce(VideoStreamProxyServer& service, OpenStreamVideoResp* reply) {
  rpc::GrpcServerHost host;
  robot_stream_video::RegisterStreamVideoServiceServer(
      host, std::shared_ptr<VideoStreamProxyServer>(&service, [](auto*) {}));
  ASSERT_TRUE(host.Start("127.0.0.1:0").ok());
  auto cloud = robot_stream_video::StreamVideoService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(host.port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  ASSERT_TRUE(cloud->OpenStreamVideo(&context, OpenRequest(), reply).ok());
}

// The cloud calls the relay through a real gRPC server; the relay calls a fake video server and a
// fake session manager.
class VideoRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::log::GetLogger().journal_mode()) GTEST_SKIP() << "the log goes to the journal";
    device_file_ = files_.Write("device.json", std::string(R"({"device_id": ")") + kDeviceId + R"("})");
  }

  void TearDown() override {
    // Heartbeats are detached threads: let them end before the peers go.
    if (state_->running_heartbeats() > 0) {
      CloudClose();
      EXPECT_TRUE(state_->WaitForNoHeartbeats(10s));
    }
  }

  void Serve(int64_t heart_time, const std::string& video_address = "",
             const std::string& session_address = "") {
    auto video = robot_stream_video::StreamVideoService::NewStub(grpc::CreateChannel(
        video_address.empty() ? peers_.address() : video_address, grpc::InsecureChannelCredentials()));
    auto session = session_manage::SessionManageService::NewStub(grpc::CreateChannel(
        session_address.empty() ? peers_.address() : session_address, grpc::InsecureChannelCredentials()));
    robot_stream_video::RegisterStreamVideoServiceServer(
        *host_, std::make_shared<VideoStreamProxyServer>(std::move(video), std::move(session), state_,
                                                         heart_time, device_file_, tasks_, video_call_timeout_));
    ASSERT_TRUE(host_->Start("127.0.0.1:0").ok());
    cloud_ = robot_stream_video::StreamVideoService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(host_->port()), grpc::InsecureChannelCredentials()));
  }

  grpc::Status CloudOpen(const OpenStreamVideoReq& request, OpenStreamVideoResp* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return cloud_->OpenStreamVideo(&context, request, reply);
  }

  grpc::Status CloudClose(const CloseStreamVideoReq& request = CloseRequest()) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty reply;
    return cloud_->CloseStreamVideo(&context, request, &reply);
  }

  // Opens a stream and waits until its heartbeat runs.
  void OpenAndWaitForHeartbeat(const OpenStreamVideoReq& request, size_t opens_before = 0) {
    OpenStreamVideoResp reply;
    ASSERT_TRUE(CloudOpen(request, &reply).ok());
    ASSERT_TRUE(video_.WaitFor([&] { return video_.opens.size() > opens_before; }));
    ASSERT_TRUE(log_.WaitFor("[OpenStreamVideo] device_id: ", static_cast<int>(opens_before) + 1));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!(state_->streaming() && state_->session().id &&
             state_->session().id->uuid() == Raw(request.sessionid()))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the heartbeat did not start";
      std::this_thread::sleep_for(5ms);
    }
  }

  size_t Closes() { return video_.Locked([&] { return video_.closes.size(); }); }

  testing_support::LogCapture log_;
  testing_support::TempDir files_;
  std::string device_file_;
  fakes::FakeVideoServer video_;
  fakes::FakeSessionManager sessions_;
  fakes::LocalPeer peers_{{&video_, &sessions_}};
  std::shared_ptr<VideoState> state_ = std::make_shared<VideoState>();
  std::shared_ptr<support::Budget> tasks_ = support::UnlimitedBudgets().tasks;
  std::chrono::milliseconds video_call_timeout_ = VideoStreamProxyServer::kVideoCallTimeout;
  std::shared_ptr<rpc::GrpcServerHost> host_ = std::make_shared<rpc::GrpcServerHost>();
  std::unique_ptr<robot_stream_video::StreamVideoService::Stub> cloud_;
};

TEST_F(VideoRelayTest, CloseBeforeAnyOpenIsAnsweredWithoutTheVideoServer) {
  Serve(1);
  EXPECT_TRUE(CloudClose().ok());
  EXPECT_THAT(log_.Text(),
              HasSubstr(std::string("[CloseStreamVideo] isnot pushing ,sessionId: ") + kSessionId + " \n"));
  EXPECT_EQ(Closes(), 0u);
}

TEST_F(VideoRelayTest, ChangeResolutionIsRelayedWithItsError) {
  Serve(1);
  robot_stream_video::ChangeResolutionReq request;
  request.set_sessionid(kSessionId);
  request.set_resolution(static_cast<robot_stream_video::Resolution>(2));
  for (grpc::Status answer : {grpc::Status::OK, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "busy")}) {
    video_.Locked([&] { video_.change_status = answer; });
    grpc::ClientContext context;
    google::protobuf::Empty reply;
    grpc::Status status = cloud_->ChangeResolution(&context, request, &reply);
    EXPECT_EQ(status.error_code(), answer.error_code());
    EXPECT_EQ(status.error_message(), answer.error_message());
  }
  auto changes = video_.Locked([&] { return video_.changes; });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].SerializeAsString(), request.SerializeAsString());
  EXPECT_FALSE(state_->streaming());
}

TEST_F(VideoRelayTest, OpenFailsOnABadDeviceFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file does not exist; kEndless: a link to a
                                         // device without end
    std::string error;                   // the start of the call's error
    std::string logged;
  };
  const std::string kEndless = "/dev/zero";
  const std::string too_large = fmt::format("read {}: more than {} bytes, the most this file may hold",
                                            device_file_, VideoStreamProxyServer::kMaxDeviceFileBytes);
  const Case cases[] = {
      {"missing file", std::nullopt, "read file err: open ", "[OpenStreamVideo] read file err: open "},
      {"a device without end", kEndless, "read file err: " + too_large,
       "[OpenStreamVideo] read file err: " + too_large},
      {"not JSON", "{device_id", "parse config error: ", "[OpenStreamVideo] parse config error: "},
      {"not an object", "[1]", "parse config error: ", "[OpenStreamVideo] parse config error: "},
      {"id not text", R"({"device_id": 7})", "parse config error: ", "[OpenStreamVideo] parse config error: "},
      {"empty id", R"({"device_id": ""})", "[OpenStreamVideo] device_id is nil", "[OpenStreamVideo] device_id is nil"},
      {"null id", R"({"device_id": null})", "[OpenStreamVideo] device_id is nil", "[OpenStreamVideo] device_id is nil"},
      {"no id", R"({"id": "x"})", "[OpenStreamVideo] device_id is nil", "[OpenStreamVideo] device_id is nil"},
  };
  Serve(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(device_file_);
    if (c.content == kEndless) {
      std::filesystem::create_symlink(kEndless, device_file_);
    } else if (c.content) {
      files_.Write("device.json", *c.content);
    }
    OpenStreamVideoResp reply;
    grpc::Status status = CloudOpen(OpenRequest(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(status.error_message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(log_.Text(), HasSubstr("[ERROR] " + c.logged));
  }
  EXPECT_EQ(state_->running_heartbeats(), 0);
  EXPECT_TRUE(video_.Locked([&] { return video_.opens.empty(); }));
}

TEST_F(VideoRelayTest, DeviceIdMemberIsMatchedExactlyFirstThenIgnoringCase) {
  struct Case {
    std::string content;
    std::string device_id;
  };
  const Case cases[] = {
      {R"({"Device_ID": "folded", "other": 1})", "folded"},
      {R"({"DEVICE_ID": "folded", "device_id": "exact"})", "exact"},
      {R"({"device_id": "exact", "Device_Id": "folded"})", "exact"},
  };
  Serve(0);  // no background work: only the answer matters here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    files_.Write("device.json", c.content);
    OpenStreamVideoResp reply;
    ASSERT_TRUE(CloudOpen(OpenRequest(), &reply).ok());
    EXPECT_EQ(reply.deviceid(), c.device_id);
  }
}

// The cloud's open is answered whatever becomes of the opening in the background. When the video
// server may have opened the stream, the heartbeat closes it there, once, with the opening
// request's session; a refusal of the video server's own leaves nothing to close.
TEST_F(VideoRelayTest, OpenAnswersTheDeviceIdAndAnOpeningCutShortIsClosed) {
  struct Case {
    const char* name;
    bool video_down = false;
    bool session_manager_down = false;
    grpc::Status video_answer = grpc::Status::OK;
    size_t reply_size = 0;  // of the video server's reply; 0: a short one
    bool video_silent = false;
    std::chrono::milliseconds video_call_timeout = VideoStreamProxyServer::kVideoCallTimeout;
    std::string logged;
    size_t video_opens;
    size_t video_closes;
  };
  const Case cases[] = {
      {.name = "video server down", .video_down = true, .logged = "[OpenStreamVideo] error: ", .video_opens = 0,
       .video_closes = 0},
      {.name = "session manager down", .session_manager_down = true, .logged = "[UpdateSessionState] error: ",
       .video_opens = 0, .video_closes = 0},
      {.name = "video server refuses",
       .video_answer = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no camera"),
       .logged = "[OpenStreamVideo] error: no camera \n", .video_opens = 1, .video_closes = 0},
      {.name = "video server refuses in a code gRPC also ends calls with",
       .video_answer = grpc::Status(grpc::StatusCode::INTERNAL, "no camera"),
       .logged = "[OpenStreamVideo] error: no camera \n", .video_opens = 1, .video_closes = 1},
      {.name = "reply over the message limit", .reply_size = 4 * 1024 * 1024 + 1,
       .logged = "[OpenStreamVideo] error: Received message larger than max (", .video_opens = 1,
       .video_closes = 1},
      {.name = "video server silent past the deadline", .video_silent = true, .video_call_timeout = 500ms,
       .logged = "[OpenStreamVideo] error: context deadline exceeded \n", .video_opens = 1, .video_closes = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    fakes::FakeVideoServer video;
    video.open_status = c.video_answer;
    video.reply_size = c.reply_size;
    if (c.video_silent) video.Hold();
    fakes::FakeSessionManager sessions;
    fakes::LocalPeer peers({&video, &sessions});
    auto state = std::make_shared<VideoState>();
    const std::string down = fakes::UnusedAddress();
    VideoStreamProxyServer service(
        robot_stream_video::StreamVideoService::NewStub(grpc::CreateChannel(
            c.video_down ? down : peers.address(), grpc::InsecureChannelCredentials())),
        session_manage::SessionManageService::NewStub(grpc::CreateChannel(
            c.session_manager_down ? down : peers.address(), grpc::InsecureChannelCredentials())),
        state, 1, device_file_, tasks_, c.video_call_timeout);

    OpenStreamVideoResp reply;
    ASSERT_NO_FATAL_FAILURE(OpenOnce(service, &reply));
    EXPECT_EQ(reply.deviceid(), kDeviceId);
    EXPECT_TRUE(state->WaitForNoHeartbeats(10s));
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR] " + c.logged));
    EXPECT_FALSE(state->streaming());
    auto [opens, closes, streams] =
        video.Locked([&] { return std::tuple(video.opens.size(), video.closes, video.streams.size()); });
    EXPECT_EQ(opens, c.video_opens);
    EXPECT_EQ(closes.size(), c.video_closes);
    for (const CloseStreamVideoReq& close : closes) {
      EXPECT_EQ(close.SerializeAsString(), CloseRequest().SerializeAsString());
    }
    EXPECT_EQ(streams, 0u) << "a stream the video server opened is left open";
    EXPECT_TRUE(sessions.Locked([&] { return sessions.beats.empty(); }));
  }
}

// A close that comes while the video server is opening the stream is answered at once; the
// heartbeat closes the stream once the opening call has ended, with the opening request's session,
// so that the close reaches the video server after the open.
TEST_F(VideoRelayTest, ACloseWhileTheVideoServerOpensClosesTheStreamAfterTheOpen) {
  Serve(1);
  video_.Hold();
  OpenStreamVideoResp reply;
  ASSERT_TRUE(CloudOpen(OpenRequest(), &reply).ok());
  ASSERT_TRUE(video_.WaitFor([&] { return video_.opens.size() == 1; }));
  ASSERT_TRUE(CloudClose(CloseRequest(kOtherSessionId)).ok());
  EXPECT_THAT(log_.Text(),
              HasSubstr(std::string("[CloseStreamVideo] isnot pushing ,sessionId: ") + kOtherSessionId + " \n"));
  EXPECT_FALSE(video_.Locked([&] { return video_.opening.empty(); })) << "the cloud's close waited for the open";
  video_.Release();

  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  auto [closes, closes_during_open, streams] = video_.Locked(
      [&] { return std::tuple(video_.closes, video_.closes_during_open, video_.streams.size()); });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].SerializeAsString(), CloseRequest().SerializeAsString());
  EXPECT_EQ(closes_during_open, 0);
  EXPECT_EQ(streams, 0u);
  EXPECT_FALSE(state_->streaming());
  EXPECT_THAT(log_.Text(), HasSubstr(std::string("[CloseSession] func sessionId: ") + kSessionId + " \n"));
  EXPECT_EQ(sessions_.Locked([&] { return sessions_.beats.size(); }), 0u);
}

// With two heartbeats, each close ends the newest, and each stream is closed at the video server
// once: relayed by the close when its stream runs, by its heartbeat once its opening has ended when
// it was still opening.
TEST_F(VideoRelayTest, EachCloseEndsTheNewestHeartbeatAndEveryStreamIsClosedOnce) {
  struct Case {
    const char* name;
    bool second_opening;  // the video server is still opening the second stream at the first close
    std::string first_close_logged;
  };
  const Case cases[] = {
      {"both streaming", false, std::string("[CloseStreamVideo] sessionId: ") + kOtherSessionId + " \n"},
      {"the second opening", true, std::string("[CloseStreamVideo] isnot pushing ,sessionId: ") + kOtherSessionId + " \n"},
  };
  Serve(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t opens = video_.Locked([&] { return video_.opens.size(); });
    const size_t closes = Closes();
    OpenAndWaitForHeartbeat(OpenRequest(kSessionId), opens);
    if (c.second_opening) {
      video_.Hold();
      OpenStreamVideoResp reply;
      ASSERT_TRUE(CloudOpen(OpenRequest(kOtherSessionId), &reply).ok());
      ASSERT_TRUE(video_.WaitFor([&] { return video_.opens.size() == opens + 2; }));
    } else {
      OpenAndWaitForHeartbeat(OpenRequest(kOtherSessionId), opens + 1);
    }
    const int logged = log_.Count(c.first_close_logged);
    ASSERT_TRUE(CloudClose(CloseRequest(kOtherSessionId)).ok());
    EXPECT_EQ(log_.Count(c.first_close_logged), logged + 1);
    // The older stream runs on.
    EXPECT_TRUE(state_->streaming());
    video_.Release();
    EXPECT_TRUE(video_.WaitFor([&] { return video_.closes.size() == closes + 1; }));
    EXPECT_EQ(video_.Locked([&] { return video_.closes.back().sessionid(); }), kOtherSessionId);

    ASSERT_TRUE(CloudClose(CloseRequest(kSessionId)).ok());
    EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
    EXPECT_EQ(Closes(), closes + 2);
    EXPECT_EQ(video_.Locked([&] { return video_.closes.back().sessionid(); }), kSessionId);
    EXPECT_TRUE(video_.Locked([&] { return video_.streams.empty(); }));
    EXPECT_FALSE(state_->streaming());
  }
}

// A heartbeat whose opening failed is no longer the newest while it closes what the video server
// may have opened: a close that comes meanwhile ends the older stream that runs, and is relayed.
TEST_F(VideoRelayTest, ACloseWhileAFailedOpeningIsClosedEndsTheOlderStream) {
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest(kSessionId));
  video_.Locked([&] {
    video_.open_status = grpc::Status(grpc::StatusCode::INTERNAL, "no camera");
    video_.closes_held = true;
  });
  OpenStreamVideoResp reply;
  ASSERT_TRUE(CloudOpen(OpenRequest(kOtherSessionId), &reply).ok());
  // The second heartbeat's close waits at the video server.
  ASSERT_TRUE(video_.WaitFor([&] { return video_.closes.size() == 1; }));
  // The cloud's close is answered, or reaches the video server (and waits there).
  std::future<grpc::Status> closed =
      std::async(std::launch::async, [&] { return CloudClose(CloseRequest(kSessionId)); });
  while (closed.wait_for(5ms) != std::future_status::ready && Closes() == 1) {
  }
  video_.Locked([&] { video_.closes_held = false; });
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(log_.Count(std::string("[CloseStreamVideo] sessionId: ") + kSessionId + " \n"), 1);
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(Closes(), 2u);
  EXPECT_TRUE(video_.Locked([&] { return video_.streams.empty(); }));
  EXPECT_FALSE(state_->streaming());
}

TEST_F(VideoRelayTest, HeartbeatGoesOutEveryPeriodAfterTheFirstPeriod) {
  Serve(1);
  constexpr std::chrono::milliseconds kPeriod = 1s;
  auto opened = std::chrono::steady_clock::now();
  OpenAndWaitForHeartbeat(OpenRequest());
  // Beat k (from 0) is due k + 1 periods after the open. A loaded machine can make any beat late,
  // but none early, and a heartbeat that missed its time goes back to one period between beats
  // right after. So the run waits for two consecutive beats less than one and a half periods apart
  // (which a heartbeat every other period, or with a longer period, never sends), then checks that
  // none came early.
  auto due = [&](size_t k) { return opened + static_cast<int>(k + 1) * kPeriod; };
  ASSERT_TRUE(sessions_.WaitFor(
      [&] {
        const auto& beats = sessions_.beats;
        for (size_t k = 1; k < beats.size(); ++k) {
          if (beats[k].at - beats[k - 1].at < kPeriod * 3 / 2) return true;
        }
        return false;
      },
      60s));
  auto beats = sessions_.Locked([&] { return sessions_.beats; });
  for (size_t k = 0; k < beats.size(); ++k) {
    EXPECT_GE(beats[k].at, due(k)) << "beat " << k << " came early";
    EXPECT_EQ(beats[k].stream, 1);
  }

  const auto& beat = beats[0].request;
  EXPECT_EQ(beat.sessionid().uuid(), Raw(kSessionId));
  EXPECT_EQ(beat.token().uuid(), Raw(kToken));
  std::optional<utils::UUID> robot = CurrentHardwareSnapshot().DeviceId;
  EXPECT_EQ(beat.has_robotid(), robot.has_value());
  if (robot) {
    EXPECT_EQ(beat.robotid().uuid(), robot->uuid());
  }
  EXPECT_EQ(beat.sessiontype(), session_manage::VIDEO_PLAY);
  EXPECT_FALSE(beat.isclient());
  EXPECT_EQ(beat.errorcode(), 0);

  // The video server was asked with the cloud's request unchanged.
  auto opens = video_.Locked([&] { return video_.opens; });
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].SerializeAsString(), OpenRequest().SerializeAsString());
  EXPECT_TRUE(log_.WaitFor("[SessionHeart] send session state: ", 2));
  EXPECT_TRUE(log_.WaitFor("[SessionHeart] recv session state: active: true \n", 2));
}

TEST_F(VideoRelayTest, CloseWhileStreamingStopsTheHeartbeatAndRelaysOnce) {
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  ASSERT_TRUE(CloudClose().ok());
  EXPECT_TRUE(log_.WaitFor("[SessionHeart] session is closed \n"));
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_FALSE(state_->streaming());
  auto closes = video_.Locked([&] { return video_.closes; });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].SerializeAsString(), CloseRequest().SerializeAsString());
  std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(std::string("[CloseStreamVideo] sessionId: ") + kSessionId + " \n"));
  EXPECT_THAT(text, HasSubstr(std::string("[CloseStreamVideo] success,sessionId: ") + kSessionId + " \n"));
  EXPECT_THAT(text, HasSubstr("[INFO] close session "));
  EXPECT_THAT(text, HasSubstr("[INFO] session heart end "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[UpdateSessionState] error")));
  // No heartbeat goes out after the close, and a second close finds nothing running.
  size_t beats = sessions_.Locked([&] { return sessions_.beats.size(); });
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sessions_.Locked([&] { return sessions_.beats.size(); }), beats);
  ASSERT_TRUE(CloudClose().ok());
  EXPECT_EQ(Closes(), 1u);
  EXPECT_EQ(log_.Count("[CloseStreamVideo] isnot pushing"), 1);
}

TEST_F(VideoRelayTest, InactiveSessionRelaysOneCloseAndEndsTheHeartbeat) {
  sessions_.answer = [](int, int) { return false; };
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  ASSERT_TRUE(log_.WaitFor("[SessionHeart] active is false, session is closed \n", 1, 5s));
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  auto closes = video_.Locked([&] { return video_.closes; });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].sessionid(), kSessionId);
  EXPECT_EQ(closes[0].token(), kToken);
  std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(std::string("[CloseStreamVideo] func success,sessionId: ") + kSessionId + " \n"));
  EXPECT_THAT(text, HasSubstr(std::string("[CloseSession] func sessionId: ") + kSessionId + " \n"));
  EXPECT_THAT(text, HasSubstr("[SessionHeart] session is closed \n"));

  // The heartbeat that ended on its own took its stream with it: the cloud's close relays nothing.
  EXPECT_FALSE(state_->streaming());
  ASSERT_TRUE(CloudClose().ok());
  EXPECT_EQ(Closes(), 1u);
}

// A close that comes while a heartbeat whose session has ended is closing its stream finds nothing
// left to close: the stream is closed once.
TEST_F(VideoRelayTest, ACloseWhileAnEndedSessionClosesItsStreamIsNotRelayedAgain) {
  sessions_.answer = [](int, int) { return false; };
  video_.Locked([&] { video_.closes_held = true; });
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  ASSERT_TRUE(video_.WaitFor([&] { return video_.closes.size() == 1; }));
  // The cloud's close is answered, or a second close reaches the video server (and waits there).
  std::future<grpc::Status> closed = std::async(std::launch::async, [&] { return CloudClose(); });
  while (closed.wait_for(5ms) != std::future_status::ready && Closes() == 1) {
  }
  video_.Locked([&] { video_.closes_held = false; });
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(log_.Count(std::string("[CloseStreamVideo] isnot pushing ,sessionId: ") + kSessionId), 1);
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(Closes(), 1u);
  EXPECT_FALSE(state_->streaming());
}

TEST_F(VideoRelayTest, SessionManagerEndingTheStreamClosesTheVideo) {
  sessions_.end_after = 1;
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  EXPECT_TRUE(log_.WaitFor("[UpdateSessionState] error: EOF \n", 1, 5s));
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(Closes(), 1u);
  EXPECT_FALSE(state_->streaming());
}

TEST_F(VideoRelayTest, NonPositiveHeartTimeOpensNothingAndSaysWhy) {
  for (int64_t heart_time : {0, -5}) {
    SCOPED_TRACE(heart_time);
    testing_support::LogCapture log;
    auto state = std::make_shared<VideoState>();
    VideoStreamProxyServer service(robot_stream_video::StreamVideoService::NewStub(peers_.Channel()),
                                   session_manage::SessionManageService::NewStub(peers_.Channel()),
                                   state, heart_time, device_file_, tasks_);
    OpenStreamVideoResp reply;
    ASSERT_NO_FATAL_FAILURE(OpenOnce(service, &reply));
    EXPECT_EQ(reply.deviceid(), kDeviceId);
    EXPECT_THAT(log.Text(), HasSubstr("[ERROR] [SessionHeart] HeartTime is " + std::to_string(heart_time) +
                                      ", not a positive number of seconds: no video session started \n"));
    EXPECT_EQ(state->running_heartbeats(), 0);
    EXPECT_FALSE(state->streaming());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sessions_.Locked([&] { return sessions_.streams; }), 0);
  EXPECT_TRUE(video_.Locked([&] { return video_.opens.empty(); }));
}

TEST_F(VideoRelayTest, TheSessionTokenIsNeverLogged) {
  sessions_.answer = [](int, int beat) { return beat < 2; };
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  ASSERT_TRUE(log_.WaitFor("[SessionHeart] active is false", 1, 5s));
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  ASSERT_TRUE(CloudClose().ok());

  std::string text = log_.Text();
  ASSERT_THAT(text, HasSubstr(kSessionId));  // the log did capture the session's lines
  support::Uuid token = *support::Uuid::Parse(kToken);
  for (const std::string& form : {std::string(kToken), token.Hex(), std::string(token.raw())}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(form)));
  }
}

TEST_F(VideoRelayTest, AnOlderHeartbeatEndingLeavesTheNewerOnesStateAlone) {
  // The first session stream is answered inactive at its first beat, the second stays active.
  sessions_.answer = [](int stream, int) { return stream != 1; };
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest(kSessionId));
  // The session manager numbers the streams as they reach it: the older heartbeat's must be the
  // first, so the newer one opens only once it has.
  ASSERT_TRUE(sessions_.WaitFor([&] { return sessions_.streams >= 1; }, 5s));
  OpenAndWaitForHeartbeat(OpenRequest(kOtherSessionId), 1);
  ASSERT_EQ(state_->running_heartbeats(), 2);

  // The older heartbeat ends, closing its own session at the video server.
  ASSERT_TRUE(log_.WaitFor("[SessionHeart] active is false, session is closed \n", 1, 5s));
  ASSERT_TRUE(log_.WaitFor("session heart end", 1, 5s));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (state_->running_heartbeats() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state_->running_heartbeats(), 1);
  auto closes = video_.Locked([&] { return video_.closes; });
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].sessionid(), kSessionId);

  // The newer stream is still deemed running and keeps beating with its own session.
  EXPECT_TRUE(state_->streaming());
  size_t seen = sessions_.Locked([&] { return sessions_.beats.size(); });
  ASSERT_TRUE(sessions_.WaitFor([&] { return sessions_.beats.size() > seen; }, 3s));
  auto last = sessions_.Locked([&] { return sessions_.beats.back(); });
  EXPECT_EQ(last.stream, 2);
  EXPECT_EQ(last.request.sessionid().uuid(), Raw(kOtherSessionId));

  // And the cloud's close ends it.
  ASSERT_TRUE(CloudClose(CloseRequest(kOtherSessionId)).ok());
  EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(Closes(), 2u);
  EXPECT_FALSE(state_->streaming());
}

// The heartbeat's thread starts fail one at a time, one open each (the n-th start from the open,
// from the server's handler thread on, until an open takes no failed start). Those made while the
// call runs fail it with code 8; those of the background end the heartbeat, closing at the video
// server a stream it had opened. Nothing is left running or held, and the next open is served.
TEST_F(VideoRelayTest, AThreadStartThatFailsFailsOnlyItsHeartbeat) {
  struct Case {
    const char* start;       // the start that fails
    std::string refusal;     // the open's error; "" when it is answered
    std::string logged;      // "" when nothing more is logged
    size_t video_opens;      // what the video server is asked
    size_t video_closes;
  };
  const Case cases[] = {
      {"the server's handler",
       "no thread left for robot_stream_video.StreamVideoService/OpenStreamVideo", "", 0, 0},
      {"the heartbeat", "no thread left for the session heartbeat",
       "[SessionHeart] no thread left for the session heartbeat: no video session started \n", 0, 0},
      {"the session stream's poller", "", "[UpdateSessionState] error: no thread left for an outgoing stream \n", 0, 0},
      {"the receiver", "", "[SessionHeart] no thread left for the session heartbeat \n", 1, 1},
      {"the sender", "", "[SessionHeart] no thread left for the session heartbeat \n", 1, 1},
  };
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());  // what the process starts once is started
  ASSERT_TRUE(CloudClose().ok());
  ASSERT_TRUE(state_->WaitForNoHeartbeats(5s));

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const size_t opens = video_.Locked([&] { return video_.opens.size(); });
    const size_t closes = Closes();
    const int logged = c.logged.empty() ? 0 : log_.Count("[ERROR] " + c.logged);
    support::FailThreadStarts(++n);
    OpenStreamVideoResp reply;
    grpc::Status status = CloudOpen(OpenRequest(), &reply);
    EXPECT_TRUE(state_->WaitForNoHeartbeats(5s));
    support::FailThreadStarts(0, 0);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), c.refusal);
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(log_.Count("[ERROR] " + c.logged), logged + 1);
    }
    EXPECT_EQ(video_.Locked([&] { return video_.opens.size(); }), opens + c.video_opens);
    EXPECT_EQ(Closes(), closes + c.video_closes);
    EXPECT_FALSE(state_->streaming());
    EXPECT_EQ(tasks_->held(), 0);

    OpenAndWaitForHeartbeat(OpenRequest(), opens + c.video_opens);
    ASSERT_TRUE(CloudClose().ok());
    ASSERT_TRUE(state_->WaitForNoHeartbeats(5s));
  }
  // An open whose next start would fail after the last case's is not touched: its heartbeat beats
  // and hears the answers. Every start of a heartbeat was tried.
  const size_t beats = sessions_.Locked([&] { return sessions_.beats.size(); });
  const int answers = log_.Count("[SessionHeart] recv session state: active: true");
  support::FailThreadStarts(n + 1);
  OpenAndWaitForHeartbeat(OpenRequest(), video_.Locked([&] { return video_.opens.size(); }));
  EXPECT_TRUE(sessions_.WaitFor([&] { return sessions_.beats.size() > beats; }));
  EXPECT_TRUE(log_.WaitFor("[SessionHeart] recv session state: active: true", answers + 1));
  support::FailThreadStarts(0, 0);
  EXPECT_EQ(state_->running_heartbeats(), 1);
}

TEST_F(VideoRelayTest, OpensBeyondTheTaskBudgetAreRefusedUntilTheHeartbeatEnds) {
  // Room for one heartbeat besides what it leaves to short calls.
  tasks_ = support::Budget::Make("tasks", support::kVideoHeartbeat.tasks + support::kTasksLeftForShortCalls,
                                 support::kTasksLeftForShortCalls);
  Serve(1);
  OpenAndWaitForHeartbeat(OpenRequest());
  OpenStreamVideoResp reply;
  grpc::Status refused = CloudOpen(OpenRequest(kOtherSessionId), &reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "video session heartbeat: no tasks left (4 of 68 held, 64 kept for other work)");
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR] [SessionHeart] video session heartbeat: no tasks left (4 of 68 held, 64 kept for other work): "
                                     "no video session started \n"));
  // The running heartbeat is left as it was.
  EXPECT_TRUE(state_->streaming());
  EXPECT_EQ(state_->session().id->uuid(), Raw(kSessionId));

  ASSERT_TRUE(CloudClose().ok());
  ASSERT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(tasks_->held(), 0);
  OpenAndWaitForHeartbeat(OpenRequest(kOtherSessionId), 1);
  ASSERT_TRUE(CloudClose(CloseRequest(kOtherSessionId)).ok());
  ASSERT_TRUE(state_->WaitForNoHeartbeats(5s));
  EXPECT_EQ(tasks_->held(), 0);
}

// A heartbeat holds its opening request for as long as it runs: one past the largest the cloud
// rightly sends is refused, said once, and starts nothing; one at it starts its heartbeat.
TEST_F(VideoRelayTest, AnOpeningRequestPastTheLargestStartsNoHeartbeat) {
  Serve(1);
  const OpenStreamVideoReq past = OpenRequestOf(support::kVideoOpenRequest + 1);
  ASSERT_EQ(past.ByteSizeLong(), support::kVideoOpenRequest + 1);
  OpenStreamVideoResp reply;
  const grpc::Status refused = CloudOpen(past, &reply);
  const std::string why = fmt::format("video stream request of {} bytes, more than the {} a session heartbeat holds",
                                      support::kVideoOpenRequest + 1, support::kVideoOpenRequest);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), why);
  EXPECT_EQ(log_.Count("[ERROR] [SessionHeart] " + why + ": no video session started \n"), 1);
  EXPECT_EQ(state_->running_heartbeats(), 0);
  EXPECT_EQ(tasks_->held(), 0);

  const OpenStreamVideoReq at = OpenRequestOf(support::kVideoOpenRequest);
  ASSERT_EQ(at.ByteSizeLong(), support::kVideoOpenRequest);
  OpenAndWaitForHeartbeat(at);
  EXPECT_EQ(video_.Locked([&] { return video_.opens.size(); }), 1u);
  ASSERT_TRUE(CloudClose().ok());
  ASSERT_TRUE(state_->WaitForNoHeartbeats(5s));
}

// A video server that does not answer: every heartbeat waits in its first call until the call runs
// out, the newest too, which the cloud's close ended meanwhile without waiting; each closes what the
// video server may have opened. Then the threads are back.
TEST_F(VideoRelayTest, HeartbeatsWaitingForAVideoServerThatDoesNotAnswerEndAtTheDeadline) {
  video_call_timeout_ = 3s;
  Serve(1);
  // The process's deadline timer runs before the count: the heartbeats' calls have deadlines. It is
  // started here, not by a call, whose handler thread ends only after the answer has come, and so
  // would be counted or not by chance.
  rpc::Context::WithTimeout(rpc::Context::Background(), 10s);
  const int64_t threads_before = support::RunningThreads();

  video_.Hold();
  constexpr size_t kOpens = 20;
  for (size_t i = 0; i < kOpens; ++i) {
    OpenStreamVideoResp reply;
    ASSERT_TRUE(CloudOpen(OpenRequest(), &reply).ok());
    EXPECT_EQ(reply.deviceid(), kDeviceId);
  }
  // Each heartbeat has opened its session stream and waits for the video server's answer.
  ASSERT_TRUE(video_.WaitFor([&] { return video_.opens.size() == kOpens; }));
  EXPECT_EQ(state_->running_heartbeats(), static_cast<int>(kOpens));
  EXPECT_GE(support::RunningThreads(), threads_before + static_cast<int64_t>(kOpens));

  // No stream is deemed running, but the close ends the newest heartbeat all the same, and is
  // answered at once.
  ASSERT_TRUE(CloudClose().ok());
  EXPECT_EQ(log_.Count("[CloseStreamVideo] isnot pushing"), 1);
  EXPECT_EQ(state_->running_heartbeats(), static_cast<int>(kOpens));
  EXPECT_TRUE(state_->WaitForNoHeartbeats(20s));
  EXPECT_EQ(log_.Count("[OpenStreamVideo] error: context deadline exceeded \n"), static_cast<int>(kOpens));
  EXPECT_FALSE(state_->streaming());
  // Every thread a heartbeat held has been joined once its tasks are back.
  EXPECT_EQ(tasks_->held(), 0);
  EXPECT_TRUE(sessions_.WaitFor([&] { return sessions_.ended == static_cast<int>(kOpens); }));
  // The heartbeats held their threads while they waited; every one of them has ended.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (support::RunningThreads() > threads_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(support::RunningThreads(), threads_before);
  EXPECT_EQ(Closes(), kOpens);
  EXPECT_TRUE(video_.Locked([&] { return video_.streams.empty(); }));
}

}  // namespace
}  // namespace sysservd
