// CallGate: what the relay of one connection (relay.h), the host's threads and its connection table
// share of that connection: its client's address, how many of its calls the host has been handed,
// how many are in its handlers and how many it has seen done, whether the relay waits for one, whether its client has gone,
// and the table's asking the relay to close it.

#ifndef SYSSERVD_RPC_CALL_GATE_H_
#define SYSSERVD_RPC_CALL_GATE_H_

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/peer_address.h"
#include "support/files.h"

namespace rpc {

// Thread-safe.
class CallGate {
 public:
  // `name`: the relay's end of the connection as gRPC names the peer of its own end
  // ("unix-abstract:..."); `client`: the client's address; `wake`: the relay's eventfd, written when
  // a call is done while the relay waits for one.
  CallGate(std::string name, PeerAddress client, std::shared_ptr<const support::UniqueFd> wake)
      : name_(std::move(name)), client_(client), wake_(std::move(wake)) {}

  const std::string& name() const { return name_; }
  const PeerAddress& client() const { return client_; }

  // The host's threads: gRPC has handed the host a call of the connection.
  void Noted() { noted_.fetch_add(1); }
  int64_t noted() const { return noted_.load(); }
  // The host's threads: a call of the connection has its handler, which it holds until Done.
  void Proved() { in_handlers_.fetch_add(1); }
  // The calls of the connection in the host's handlers.
  int64_t in_handlers() const { return in_handlers_.load(); }
  // The host's threads: a call of the connection that the host was handed is done: gRPC holds
  // nothing of it any more, and its handler, if it had one (`proved`), has returned.
  void Done(bool proved) {
    if (proved) in_handlers_.fetch_sub(1);
    done_.fetch_add(1);
    if (waiting_.exchange(false)) eventfd_write(wake_->get(), 1);
  }
  int64_t done() const { return done_.load(); }

  // The relay has closed its two descriptors of the connection (or never had them). gRPC sees its
  // end of the pair closed and closes that within moments.
  void MarkClosed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

  // Any thread: asks the relay to close the connection, which gRPC sees as its client gone: every
  // call of the connection ends at once.
  void Close() {
    close_asked_.store(true);
    eventfd_write(wake_->get(), 1);
  }
  bool close_asked() const { return close_asked_.load(); }

  // The relay: the client's side has ended or failed, and gRPC is about to close the connection.
  void MarkClientGone() { client_gone_.store(true); }
  bool client_gone() const { return client_gone_.load(); }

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
  const PeerAddress client_;
  const std::shared_ptr<const support::UniqueFd> wake_;
  std::atomic<int64_t> noted_{0};
  std::atomic<int64_t> in_handlers_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_asked_{false};
  std::atomic<bool> client_gone_{false};
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CALL_GATE_H_
