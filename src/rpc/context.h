// Context: cancellation and deadlines for calls and the work they start.
//
// Contexts form a tree. Ending a context (Cancel, or its deadline passing) ends every context made
// from it. Code that waits on something else (a queue, a window, a read) registers AfterDone to be
// woken when its context ends, so nothing waits past the end of its call.

#ifndef SYSSERVD_RPC_CONTEXT_H_
#define SYSSERVD_RPC_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/status.h"

namespace rpc {

using support::Status;
using Clock = std::chrono::steady_clock;

// The error of a context ended by Cancel: "context canceled" (code 2, as peers see it).
Status ContextCanceled();
// The error of a context whose deadline passed: "context deadline exceeded" (code 2).
Status ContextDeadlineExceeded();

// Shared between the code that ends it and the code that watches it; always held by shared_ptr.
// All operations are thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static std::shared_ptr<Context> Background();
  // A context that ends with `parent` or when cancelled.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // As WithCancel, and also ends at `deadline` (or the parent's deadline if earlier). One thread
  // of the process ends contexts at their deadlines; when it has not started yet and the system
  // has no thread to give, the context ends at once with code 8 ("no thread left for the deadline
  // timer"), and the next deadline tries again to start it.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with ContextCanceled(); no effect once ended.
  void Cancel() { End(ContextCanceled()); }
  // Ends the context with ContextDeadlineExceeded(), for when a deadline kept elsewhere passed.
  void Expire() { End(ContextDeadlineExceeded()); }
  bool Done() const;
  // OK while the context is live; afterwards why it ended.
  Status Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs `callback` once when the context ends, on the thread that ends it (at once, on this
  // thread, if it has ended already). Callbacks must not block. Returns an id for StopAfterDone.
  uint64_t AfterDone(std::function<void()> callback);
  // Unregisters a callback; false when it has run or is running. When it is running on another
  // thread, waits for it to return, so whatever it uses may be released afterwards; so the caller
  // must not hold a lock that the callback takes.
  bool StopAfterDone(uint64_t id);

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `until` passes; true when it has ended.
  bool WaitUntil(Clock::time_point until) const;

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  static std::shared_ptr<Context> MakeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<Clock::time_point> deadline);
  void End(const Status& reason);

  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  Status err_;                                             // set once, when the context ends
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;    // run once when the context ends
  uint64_t running_callback_ = 0;                          // the callback End is running now
  std::thread::id running_thread_;                         // the thread running it
  mutable std::condition_variable callback_done_;
  std::shared_ptr<Context> parent_;                        // null for Background
  uint64_t parent_callback_ = 0;                           // our registration with parent_
  std::optional<Clock::time_point> deadline_;
  uint64_t timer_id_ = 0;                                  // registration with the deadline timer
};

// Registers `callback` on `context` for the lifetime of this object. Declare it before any lock
// that the callback takes, so that it is unregistered once that lock has been released (see
// StopAfterDone). Not copyable.
class AfterDoneScope {
 public:
  AfterDoneScope(std::shared_ptr<Context> context, std::function<void()> callback)
      : context_(std::move(context)), id_(context_->AfterDone(std::move(callback))) {}
  ~AfterDoneScope() { context_->StopAfterDone(id_); }
  AfterDoneScope(const AfterDoneScope&) = delete;
  AfterDoneScope& operator=(const AfterDoneScope&) = delete;

 private:
  std::shared_ptr<Context> context_;
  uint64_t id_;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CONTEXT_H_
