// Fake robot-side and cloud-side peers for the relay services (the arm-control server, the video
// server and the session manager), stock gRPC services to run on a LocalPeer.

#ifndef SYSSERVD_TESTS_FAKES_RELAY_PEERS_H_
#define SYSSERVD_TESTS_FAKES_RELAY_PEERS_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/arm_control.grpc.pb.h"
#include "cloud/robot_stream_video.grpc.pb.h"
#include "cloud/session_manage.grpc.pb.h"
#include "fakes/local_peer.h"
#include "fakes/recorder.h"

namespace fakes {

// A loopback address where nothing listens.
inline std::string UnusedAddress() { return "127.0.0.1:" + std::to_string(FreePort()); }

// The arm-control server: answers every request with a response carrying the request's ack, after
// `burst` unsolicited responses (acks -1, -2, ...) at the start; ends its stream with OK after
// `close_after` requests when that is positive; `never_read` makes it wait, reading nothing,
// until the call is cancelled.
class FakeArmServer : public arm_control::ArmControlServer::Service, public Recorder {
 public:
  int burst = 0;
  int close_after = 0;
  bool never_read = false;

  grpc::Status ArmControl(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<arm_control::ArmControlResp, arm_control::ArmControlReq>* stream)
      override {
    Note([&] { streams++; });
    for (int i = 1; i <= burst; ++i) {
      arm_control::ArmControlResp response;
      response.set_ack(-i);
      stream->Write(response);
    }
    if (never_read) {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      arm_control::ArmControlReq request;
      int count = 0;
      while (stream->Read(&request)) {
        Note([&] { acks.push_back(request.ack()); });
        if (close_after > 0 && ++count >= close_after) break;
        arm_control::ArmControlResp response;
        response.set_ack(request.ack());
        if (!stream->Write(response)) break;
      }
    }
    bool cancelled = context->IsCancelled();
    Note([&] {
      ended++;
      ended_cancelled = ended_cancelled || cancelled;
    });
    return grpc::Status::OK;
  }

  // Guarded by mu_.
  int streams = 0;
  std::vector<int64_t> acks;     // of the requests received, in order
  int ended = 0;                 // streams whose handler has returned
  bool ended_cancelled = false;  // some stream ended cancelled by the client
};

// An arm-control server that holds every stream open until its client ends it (or the server shuts
// down), greeting each with one response (ack -1) so that the client can tell a stream that reached
// it; requests are read and dropped. Callback-based: thousands of streams cost it no thread.
class HoldingArmServer : public arm_control::ArmControlServer::CallbackService, public Recorder {
 public:
  grpc::ServerBidiReactor<arm_control::ArmControlReq, arm_control::ArmControlResp>* ArmControl(
      grpc::CallbackServerContext*) override {
    Note([&] { open++; });
    return new Stream(this);
  }

  // Guarded by mu_: streams whose reactor has not finished.
  int open = 0;

 private:
  class Stream : public grpc::ServerBidiReactor<arm_control::ArmControlReq, arm_control::ArmControlResp> {
   public:
    explicit Stream(HoldingArmServer* server) : server_(server) {
      greeting_.set_ack(-1);
      StartWrite(&greeting_);
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      // A read fails once the client has half-closed or cancelled, or the server shuts down.
      if (ok) {
        StartRead(&request_);
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override {
      server_->Note([&] { server_->open--; });
      delete this;
    }

   private:
    HoldingArmServer* server_;
    arm_control::ArmControlResp greeting_;
    arm_control::ArmControlReq request_;
  };
};

// The robot's video server: records what it is asked and answers with `open_status` and
// `change_status` (set them, and the knobs below, under Locked once it serves). While held (Hold),
// it records an OpenStreamVideo and does not answer it until Release or until the call is
// cancelled.
//
// It keeps the streams it opened, by session id: an open with status OK opens one, a close of the
// session closes one. An open takes `open_time` and, like a server that does not watch for it, is
// carried out to its end even when its caller cancels it; a close waits for the opens of its
// session that are under way, as a server that carries out the calls of one session in order.
class FakeVideoServer : public robot_stream_video::StreamVideoService::Service, public HoldingRecorder {
 public:
  grpc::Status open_status = grpc::Status::OK;
  grpc::Status change_status = grpc::Status::OK;
  std::chrono::milliseconds open_time{0};
  size_t reply_size = 0;  // of the device id the open answers; 0: a short one
  bool closes_held = false;  // a close, once recorded, waits while this is set (or until cancelled)

  grpc::Status ChangeResolution(grpc::ServerContext*, const robot_stream_video::ChangeResolutionReq* request,
                                google::protobuf::Empty*) override {
    grpc::Status status;
    Note([&] {
      changes.push_back(*request);
      status = change_status;
    });
    return status;
  }
  grpc::Status OpenStreamVideo(grpc::ServerContext* context, const robot_stream_video::OpenStreamVideoReq* request,
                               robot_stream_video::OpenStreamVideoResp* reply) override {
    grpc::Status status;
    std::chrono::milliseconds takes{0};
    size_t size = 0;
    Note([&] {
      opens.push_back(*request);
      opening[request->sessionid()]++;
      status = open_status;
      takes = open_time;
      size = reply_size;
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      WaitWhileHeld(lock, context);
    }
    std::this_thread::sleep_for(takes);
    Note([&] {
      if (--opening[request->sessionid()] == 0) opening.erase(request->sessionid());
      if (status.ok()) streams.insert(request->sessionid());
    });
    reply->set_deviceid(size == 0 ? std::string("from-video-server") : std::string(size, 'd'));
    return status;
  }
  grpc::Status CloseStreamVideo(grpc::ServerContext* context, const robot_stream_video::CloseStreamVideoReq* request,
                                google::protobuf::Empty*) override {
    std::unique_lock<std::mutex> lock(mu_);
    closes.push_back(*request);
    closes_during_open += opening.contains(request->sessionid()) ? 1 : 0;
    changed_.notify_all();
    // The server context has no wake-up for cancellation; poll it.
    while ((opening.contains(request->sessionid()) || closes_held) && !context->IsCancelled()) {
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (auto stream = streams.find(request->sessionid()); stream != streams.end()) streams.erase(stream);
    changed_.notify_all();
    return grpc::Status::OK;
  }

  // Guarded by mu_.
  std::vector<robot_stream_video::ChangeResolutionReq> changes;
  std::vector<robot_stream_video::OpenStreamVideoReq> opens;
  std::vector<robot_stream_video::CloseStreamVideoReq> closes;
  std::map<std::string, int> opening;   // opens under way, by session id
  std::multiset<std::string> streams;   // open streams, by session id
  int closes_during_open = 0;           // closes that came while an open of their session was under way
};

// The cloud's session manager: answers each heartbeat with `active`, decided by `answer` from the
// stream's number (1 for the first stream opened) and the beat's number on that stream (from 1);
// ends each stream with OK after `end_after` beats when that is positive.
class FakeSessionManager : public session_manage::SessionManageService::Service, public Recorder {
 public:
  struct Beat {
    int stream;
    session_manage::UpdateSessionStateReq request;
    std::chrono::steady_clock::time_point at;
  };

  std::function<bool(int stream, int beat)> answer = [](int, int) { return true; };
  int end_after = 0;

  grpc::Status UpdateSessionState(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<session_manage::UpdateSessionStateResp,
                               session_manage::UpdateSessionStateReq>* stream) override {
    int number = 0;
    Note([&] { number = ++streams; });
    session_manage::UpdateSessionStateReq request;
    int count = 0;
    while (stream->Read(&request)) {
      Note([&] { beats.push_back({number, request, std::chrono::steady_clock::now()}); });
      if (end_after > 0 && count + 1 >= end_after) break;
      session_manage::UpdateSessionStateResp response;
      response.set_active(answer(number, ++count));
      if (!stream->Write(response)) break;
    }
    Note([&] { ended++; });
    return grpc::Status::OK;
  }

  // Guarded by mu_.
  int streams = 0;
  std::vector<Beat> beats;
  int ended = 0;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_RELAY_PEERS_H_
