// WaitingCalls: the unary calls of a GrpcServerHost that wait for their request, and their bounds.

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

// The unary calls whose request has not come whole yet, by connection, each connection's oldest
// first. Such a call holds no thread and no task, but gRPC holds its call for it (some 20 KiB) for as
// long as its client keeps the request back. Two bounds, each optional: past the bound in number a
// new one ends the oldest call of the connection with the most waiting, so that a client that opens
// them without end holds a bounded amount and ends only its own calls, not those of the next
// caller; and a call whose request has not come within the bound in time is ended. A client sends a
// unary call's request right behind its headers, so only a call whose client holds the request back
// (or a host in the wrong) waits long enough to be ended.
//
// Thread-safe. Made only as a shared_ptr.
class WaitingCalls : public std::enable_shared_from_this<WaitingCalls> {
 public:
  // One call while it waits.
  class Entry {
   public:
    // `end` ends the call with the host's own status; it is called at most once, and never once
    // Done has been.
    Entry(std::string connection, std::function<void(const Status&)> end)
        : connection_(std::move(connection)), end_(std::move(end)) {}
    // The call's read has ended (its request came, or the call ended): nothing ends it from here
    // on. Whether it was ended by a bound.
    bool Done();

   private:
    friend class WaitingCalls;
    // Ends the call with `why` unless its read has ended already; the read then ends at once. Held,
    // the lock keeps the call from ending meanwhile, as its read must end first; recursive in case
    // gRPC ends that read on this very thread.
    void End(const Status& why);

    std::recursive_mutex mu_;
    const std::string connection_;  // its peer, as gRPC names it: one per connection
    const std::function<void(const Status&)> end_;
    uint64_t order_ = 0;            // of listing: a lower one waits longer; guarded as where_ is
    bool done_ = false;
    bool ended_ = false;
    // Where it is listed, while it is; guarded by the WaitingCalls' mutex.
    std::optional<std::list<std::shared_ptr<Entry>>::iterator> where_;
    // Ends when the request is due, calling back to end the call (none without a bound in time);
    // set by Add once the entry is listed, read and let go by Remove.
    std::shared_ptr<Context> due_;
    uint64_t due_callback_ = 0;
  };

  // `bound`: how many may wait at once (0: any number); `within`: how long each may wait for its
  // request (zero: as long as its client keeps the call open).
  WaitingCalls(size_t bound, Clock::duration within) : bound_(bound), within_(within) {}

  // Lists a call of `method` from `connection` (its peer, as gRPC names it) that waits for its
  // request, `end` ending it; past the bound in number, ends the oldest of the connection with the
  // most.
  std::shared_ptr<Entry> Add(std::string connection, const std::string& method,
                             std::function<void(const Status&)> end);

  // The call no longer waits. Whether it was ended by a bound. Not to be called while holding a
  // lock that `end` takes.
  bool Remove(const std::shared_ptr<Entry>& entry);

 private:
  // Takes `entry` off the lists if it is still on them; whether it was.
  bool UnlistLocked(Entry& entry);
  // Ends `entry`, whose wait for its request ended for `why`: it did not come in time, or nothing
  // could time it.
  void Expire(const std::shared_ptr<Entry>& entry, const std::string& method, const Status& why);

  const size_t bound_;
  const Clock::duration within_;
  support::log::LinePace pace_;          // of the warning that the bound in number is met
  support::log::LinePace expired_pace_;  // of the warning that a request did not come in time
  std::mutex mu_;
  // Guarded by `mu_`: each connection's calls, oldest first, and how many in all.
  std::map<std::string, std::list<std::shared_ptr<Entry>>, std::less<>> by_connection_;
  size_t count_ = 0;
  uint64_t listed_ = 0;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_WAITING_CALLS_H_
