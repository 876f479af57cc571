#include "daemon/services/arm_relay.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/services/client_bidi_stream.h"
#include "rpc/context.h"
#include "support/call_costs.h"
#include "support/log.h"
#include "support/threads.h"

namespace sysservd {

namespace {

namespace log = support::log;
using arm_control::ArmControlReq;
using arm_control::ArmControlResp;
using support::Status;
using ArmStream = ClientBidiStream<ArmControlReq, ArmControlResp>;
using CloudStream = arm_control::ArmControlProxyServer_ArmControlServer;

// Requests on their way from the cloud's stream to the forwarder, at most `capacity` of them and
// `bytes` of memory as each request holds it. Closed when the relay ends and when the forwarder
// stops: the forwarder then takes nothing more, and a request that finds no room is refused.
// Thread-safe.
class RequestQueue {
 public:
  RequestQueue(size_t capacity, size_t bytes) : capacity_(capacity), bytes_(bytes) {}

  // Queues `request`, waiting while there is no room for it. False when the queue was closed while
  // it waited. A closed queue with room still takes the request; nobody will forward it.
  bool Push(ArmControlReq request) {
    const size_t cost = request.SpaceUsedLong();
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return RoomFor(cost) || closed_; });
    if (!RoomFor(cost)) return false;
    items_.push_back({std::move(request), cost});
    held_ += cost;
    changed_.notify_all();
    return true;
  }

  // The next request, waiting for one; nothing once the queue is closed.
  std::optional<ArmControlReq> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (closed_) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    held_ -= item.cost;
    changed_.notify_all();
    return std::move(item.request);
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  struct Item {
    ArmControlReq request;
    size_t cost;  // the memory it holds
  };

  // An empty queue takes any request, so that none waits for ever; the relay passes on none that
  // comes near the bound.
  bool RoomFor(size_t cost) const {
    return items_.empty() || (items_.size() < capacity_ && held_ + cost <= bytes_);
  }

  const size_t capacity_;
  const size_t bytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> items_;  // guarded by mu_
  size_t held_ = 0;         // guarded by mu_: the memory the items hold
  bool closed_ = false;     // guarded by mu_
};

// A request as its log line shows it: its text, cut to kLoggedRequestText bytes, and its size.
std::string Logged(const ArmControlReq& request, size_t size) {
  std::string text = request.ShortDebugString();
  if (text.size() > ArmControlProxyServer::kLoggedRequestText) {
    text.resize(ArmControlProxyServer::kLoggedRequestText);
    text += "...";
  }
  if (!text.empty()) text += ' ';
  return fmt::format("{}({} bytes)", text, size);
}

// Sends queued requests to the arm server until the relay ends or a send fails.
//
// A send fails only once the arm stream is over, and the responses the arm server sent before
// its end may still be on their way to the pump: cancelling the relay here would cut them off.
// The pump reaches that end by itself and cancels the relay then. Closing the queue still makes
// a request that finds it full end the call, as nothing will take from it any more.
void Forward(ArmStream& arm, RequestQueue& queue) {
  while (std::optional<ArmControlReq> request = queue.Pop()) {
    if (Status sent = arm.Write(*request); !sent.ok()) {
      log::Errorf("send req err {}", sent);
      break;
    }
  }
  log::Infof("ctx done,reqChan close");
  queue.Close();
}

// Sends the arm server's responses to the cloud until the relay ends or either side fails.
void Pump(rpc::Context& relay, ArmStream& arm, CloudStream& cloud) {
  while (!relay.Done()) {
    ArmControlResp response;
    if (Status received = arm.Read(&response); !received.ok()) {
      // The response is absent; it prints as empty.
      log::Infof("recv rsp {},err {}", "", received);
      break;
    }
    if (Status sent = cloud.Send(response); !sent.ok()) {
      log::Infof("send rsp err {}", sent);
      break;
    }
  }
  log::Infof("ctx done,respChan close");
  relay.Cancel();
}

}  // namespace

ArmControlProxyServer::ArmControlProxyServer(
    std::shared_ptr<arm_control::ArmControlServer::StubInterface> arm, std::shared_ptr<support::Budget> tasks)
    : arm_(std::move(arm)), tasks_(std::move(tasks)) {}

Status ArmControlProxyServer::ArmControl(CloudStream& cloud) {
  // Held until the arm stream's poller, the last of the three, has been joined: declared first,
  // it is given back last.
  support::Result<support::Budget::Share> threads =
      tasks_->TakeForLongWork(support::kArmRelay.tasks, "arm-control relay");
  if (!threads.ok()) return threads.status();
  // The arm stream must not end with the tunnel call's deadline, only with the relay.
  std::shared_ptr<rpc::Context> relay = rpc::Context::WithCancel(rpc::Context::Background());
  support::Result<std::unique_ptr<ArmStream>> opened =
      ArmStream::Open(relay, [this](grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return arm_->PrepareAsyncArmControl(context, cq);
      });
  if (!opened.ok()) {
    relay->Cancel();
    return opened.status();
  }
  std::unique_ptr<ArmStream> arm = std::move(opened).value();

  RequestQueue queue(kQueueCapacity, support::kArmRelayQueueBytes);
  rpc::AfterDoneScope close_queue(relay, [&queue] { queue.Close(); });
  std::promise<void> pump_stopped;
  std::optional<std::thread> forwarder = support::TryStartThread([&] { Forward(*arm, queue); });
  std::optional<std::thread> pump;
  if (forwarder) {
    pump = support::TryStartThread([&] {
      Pump(*relay, *arm, cloud);
      pump_stopped.set_value();
    });
  }
  if (!pump) {
    // Cancelling the relay closes the queue, which ends the forwarder.
    relay->Cancel();
    support::JoinStarted(forwarder);
    return support::NoThreadFor("the arm-control relay");
  }

  Status received;
  while (true) {
    ArmControlReq request;
    received = cloud.Recv(&request);
    if (!received.ok()) {
      log::Infof("recv req ,err {}", received);
      break;
    }
    // Its text is laid out only once it is known to be small: that of a large request could be
    // many times its size.
    const size_t size = request.ByteSizeLong();
    if (size > support::kArmControlRequest) {
      received = Status(support::Code::kResourceExhausted,
                        fmt::format("arm-control request of {} bytes, more than the {} the relay passes on", size,
                                    support::kArmControlRequest));
      log::Errorf("recv req err {}", received);
      break;
    }
    log::Infof("recv req {},err {}", Logged(request, size), received);
    if (!queue.Push(std::move(request))) {
      // The forwarder stopped while the queue was full: nothing will ever make room.
      received = Status(support::Code::kAborted, "arm control relay has ended");
      break;
    }
  }

  relay->Cancel();
  // Both threads stop promptly once the relay is cancelled (the arm stream is cancelled with it),
  // except for a send of the pump's that waits for window from a gateway that no longer reads:
  // after a moment, ending the call's context releases that. The pump sends on the cloud's stream,
  // which lives only as long as this call.
  forwarder->join();
  if (pump_stopped.get_future().wait_for(kPumpGrace) != std::future_status::ready) {
    cloud.context().context()->Cancel();
  }
  pump->join();
  return received;
}

}  // namespace sysservd
