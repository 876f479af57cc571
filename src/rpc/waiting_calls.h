// WaitingCalls: the unary calls of a GrpcServerHost that wait for their request, and their bound.

#ifndef SYSSERVD_RPC_WAITING_CALLS_H_
#define SYSSERVD_RPC_WAITING_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/context.h"
#include "support/log.h"

namespace rpc {

// The unary calls whose request has not come yet, by connection, each connection's oldest first.
// Such a call holds no thread and no task, but gRPC holds its call for it (some 20 KiB) for as long
// as its client keeps the request back. Past the bound a new one ends the oldest call of the
// connection with the most waiting: a client that opens them without end holds a bounded amount,
// and ends only its own calls, not those of the next caller. A client sends a unary call's request
// right behind its headers, so only a call whose client holds the request back waits long enough
// to be ended.
class WaitingCalls {
 public:
  // One call while it waits.
  class Entry {
   public:
    // `end` ends the call with the host's own status; it is called at most once, and never once
    // Done has been.
    Entry(std::string connection, uint64_t order, std::function<void()> end)
        : connection_(std::move(connection)), order_(order), end_(std::move(end)) {}
    // The call's read has ended (its request came, or the call ended): nothing ends it from here
    // on. Whether it was ended for a newer call.
    bool Done();

   private:
    friend class WaitingCalls;
    // Ends the call unless its read has ended already; the read then ends at once. Held, the lock
    // keeps the call from ending meanwhile, as its read must end first; recursive in case gRPC
    // ends that read on this very thread.
    void End();

    std::recursive_mutex mu_;
    const std::string connection_;  // its peer, as gRPC names it: one per connection
    const uint64_t order_;          // of listing: a lower one waits longer
    const std::function<void()> end_;
    bool done_ = false;
    bool ended_ = false;
    // Where it is listed, while it is; guarded by the WaitingCalls' mutex.
    std::optional<std::list<std::shared_ptr<Entry>>::iterator> where_;
  };

  explicit WaitingCalls(size_t bound) : bound_(bound) {}

  // Lists a call of `method` from `connection` (its peer, as gRPC names it) that waits for its
  // request, `end` ending it; past the bound, ends the oldest of the connection with the most.
  std::shared_ptr<Entry> Add(std::string connection, const std::string& method, std::function<void()> end);

  // The call no longer waits. Whether it was ended for a newer call.
  bool Remove(const std::shared_ptr<Entry>& entry);

 private:
  const size_t bound_;
  support::log::LinePace pace_;  // of the warning that the bound is met, which peers can bring about at will
  std::mutex mu_;
  // Guarded by `mu_`: each connection's calls, oldest first, and how many in all.
  std::map<std::string, std::list<std::shared_ptr<Entry>>, std::less<>> by_connection_;
  size_t count_ = 0;
  uint64_t listed_ = 0;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_WAITING_CALLS_H_
