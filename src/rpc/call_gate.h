// CallGate: what the relay of one connection (relay.h) and the host's threads share of that
// connection's calls: how many the host has seen done, and whether the relay waits for one.

#ifndef SYSSERVD_RPC_CALL_GATE_H_
#define SYSSERVD_RPC_CALL_GATE_H_

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/files.h"

namespace rpc {

// Thread-safe.
class CallGate {
 public:
  // `name`: the relay's end of the connection as gRPC names the peer of its own end
  // ("unix-abstract:..."); `wake`: the relay's eventfd, written when a call is done while the relay
  // waits for one.
  CallGate(std::string name, std::shared_ptr<const support::UniqueFd> wake)
      : name_(std::move(name)), wake_(std::move(wake)) {}

  const std::string& name() const { return name_; }

  // The host's threads: one of the connection's calls is done (gRPC holds nothing of it any more).
  void Done() {
    done_.fetch_add(1);
    if (waiting_.exchange(false)) eventfd_write(wake_->get(), 1);
  }
  int64_t done() const { return done_.load(); }

  // The relay has closed its two descriptors of the connection (or never had them).
  void MarkClosed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

  // The relay's thread: it holds the connection until a call is done. True when one has been done
  // since `done_before` was read, and then the relay need not wait.
  bool Wait(int64_t done_before) {
    waiting_.store(true);
    if (done_.load() == done_before) return false;
    waiting_.store(false);
    return true;
  }

 private:
  const std::string name_;
  const std::shared_ptr<const support::UniqueFd> wake_;
  std::atomic<int64_t> done_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CALL_GATE_H_
