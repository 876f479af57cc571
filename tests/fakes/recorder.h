// Recorder: what the scripted fakes of the daemon's peers share, the lock over what they record
// and waits on it; and HoldingRecorder, which can also hold their calls until the test releases
// them.

#ifndef SYSSERVD_TESTS_FAKES_RECORDER_H_
#define SYSSERVD_TESTS_FAKES_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <grpcpp/server_context.h>

namespace fakes {

class Recorder {
 public:
  // True when `ready` (checked under the lock) holds within `timeout`.
  bool WaitFor(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, ready);
  }

  // Runs `f` under the lock and returns what it returns.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

 protected:
  // Records something under the lock and wakes the waiters.
  template <typename F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
};

class HoldingRecorder : public Recorder {
 public:
  // Later calls wait in WaitWhileHeld until Release (or until their call is cancelled).
  void Hold() {
    Note([&] { held_ = true; });
  }
  void Release() {
    Note([&] { held_ = false; });
  }

 protected:
  // Whether calls are being held. Under the lock.
  bool held() const { return held_; }

  // With `lock` on mu_ taken: waits while calls are held. A held call also ends once it is
  // cancelled, by its caller or by the server shutting down (a LocalPeer cancels the calls in
  // flight), so a test that fails before releasing it does not hold up the shutdown. The server
  // context has no wake-up for cancellation; poll it.
  void WaitWhileHeld(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context) {
    while (held_ && !context->IsCancelled()) {
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  bool held_ = false;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_RECORDER_H_
