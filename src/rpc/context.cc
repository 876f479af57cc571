#include "rpc/context.h"

#include <thread>
#include <vector>

#include "support/threads.h"

namespace rpc {

Status ContextCanceled() { return Status::Error("context canceled"); }
Status ContextDeadlineExceeded() { return Status::Error("context deadline exceeded"); }

namespace {

// One thread for all deadlines of the process: ends each context when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may end at exit
    return *timer;
  }

  // Gives the entry's id; 0, with nothing added, when the timer's thread has not started yet and
  // the system has none to give (the next Add tries again).
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> context,
               std::function<void(Context&)> fire) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_started_) {
      if (!support::RunDetached([this] { Run(); })) return 0;
      thread_started_ = true;
    }
    uint64_t id = next_id_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), Entry{std::move(context), std::move(fire)});
    if (earliest) changed_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  struct Entry {
    std::weak_ptr<Context> context;
    std::function<void(Context&)> fire;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while the lock is released inside the wait.
      Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        changed_.wait_until(lock, when);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto context = entry.context.lock()) entry.fire(*context);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> entries_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

}  // namespace

std::shared_ptr<Context> Context::Background() {
  static auto* background = new std::shared_ptr<Context>(std::make_shared<Context>(Private{}));
  return *background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  return MakeChild(parent, std::nullopt);
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

std::shared_ptr<Context> Context::MakeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>(Private{});
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  // A deadline taken over from the parent needs no timer of its own: the parent ends then.
  bool own_deadline = deadline && (!child->deadline_ || *deadline < *child->deadline_);
  if (own_deadline) child->deadline_ = deadline;

  std::weak_ptr<Context> weak = child;
  // Background never ends: its children need not tell it of themselves, which every call would do
  // under its one lock.
  if (parent != Background()) {
    child->parent_callback_ = parent->AfterDone([weak] {
      if (auto alive = weak.lock()) alive->End(alive->parent_->Err());
    });
  }
  if (child->deadline_ && !child->Done()) {
    if (*child->deadline_ <= Clock::now()) {
      child->End(ContextDeadlineExceeded());
    } else if (own_deadline) {
      uint64_t id = DeadlineTimer::Get().Add(*child->deadline_, weak,
                                             [](Context& c) { c.End(ContextDeadlineExceeded()); });
      if (id == 0) {
        // Nothing would end the context at its deadline: it ends now, as a call that cannot
        // have a thread fails.
        child->End(support::NoThreadFor("the deadline timer"));
      } else {
        std::lock_guard<std::mutex> lock(child->mu_);
        child->timer_id_ = id;
      }
    }
  }
  return child;
}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->StopAfterDone(parent_callback_);
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !err_.ok();
}

Status Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void Context::End(const Status& reason) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!err_.ok()) return;
  err_ = reason.ok() ? ContextCanceled() : reason;
  ended_.notify_all();
  running_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto first = callbacks_.begin();
    running_callback_ = first->first;
    std::function<void()> callback = std::move(first->second);
    callbacks_.erase(first);
    lock.unlock();
    callback();
    lock.lock();
    running_callback_ = 0;
    callback_done_.notify_all();
  }
  if (timer_id_ != 0) {
    uint64_t id = timer_id_;
    timer_id_ = 0;
    lock.unlock();
    DeadlineTimer::Get().Remove(*deadline_, id);
  }
}

uint64_t Context::AfterDone(std::function<void()> callback) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!err_.ok()) {
    lock.unlock();
    callback();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

bool Context::StopAfterDone(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  if (id != 0 && running_callback_ == id && running_thread_ != std::this_thread::get_id()) {
    callback_done_.wait(lock, [&] { return running_callback_ != id; });
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [&] { return !err_.ok(); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mu_);
  return ended_.wait_until(lock, until, [&] { return !err_.ok(); });
}

}  // namespace rpc
