#include "rpc/waiting_calls.h"

#include <fmt/format.h>

#include "support/log.h"

namespace rpc {

namespace log = support::log;
using support::Code;

bool WaitingCalls::Entry::Done() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  done_ = true;
  return ended_;
}

void WaitingCalls::Entry::End(const Status& why) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (done_) return;
  ended_ = true;
  end_(why);
}

bool WaitingCalls::UnlistLocked(Entry& entry) {
  if (!entry.where_) return false;
  auto calls = by_connection_.find(entry.connection_);
  calls->second.erase(*entry.where_);
  if (calls->second.empty()) by_connection_.erase(calls);
  entry.where_.reset();
  --count_;
  return true;
}

std::shared_ptr<WaitingCalls::Entry> WaitingCalls::Add(std::string connection, const std::string& method,
                                                       std::function<void(const Status&)> end) {
  auto entry = std::make_shared<Entry>(std::move(connection), std::move(end));
  std::shared_ptr<Entry> oldest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry->order_ = listed_++;
    auto& calls = by_connection_[entry->connection_];
    entry->where_ = calls.insert(calls.end(), entry);
    if (++count_ > bound_ && bound_ > 0) {
      // The connection with the most waiting; of those with as many, the one whose oldest waits
      // longest. Never the new call: either its connection has an older one, or another has.
      auto most = by_connection_.begin();
      for (auto each = by_connection_.begin(); each != by_connection_.end(); ++each) {
        if (each->second.size() > most->second.size() ||
            (each->second.size() == most->second.size() && each->second.front()->order_ < most->second.front()->order_)) {
          most = each;
        }
      }
      oldest = most->second.front();
      UnlistLocked(*oldest);
    }
  }
  // Armed once the call is listed: a context that cannot have the deadline timer's thread ends at
  // once, and its expiry must find the call to end it.
  if (within_ > Clock::duration::zero()) {
    entry->due_ = Context::WithTimeout(Context::Background(), within_);
    std::weak_ptr<WaitingCalls> calls = weak_from_this();
    std::weak_ptr<Entry> weak = entry;
    std::weak_ptr<Context> due = entry->due_;
    entry->due_callback_ = entry->due_->AfterDone([calls, weak, due, method] {
      auto self = calls.lock();
      auto expired = weak.lock();
      auto ended = due.lock();
      if (self != nullptr && expired != nullptr && ended != nullptr) self->Expire(expired, method, ended->Err());
    });
  }
  if (oldest == nullptr) return entry;
  if (uint64_t left_out = 0; pace_.Pass(Clock::now(), &left_out)) {
    log::Warnf("{}", log::LinePace::Said(fmt::format("{}: {} calls wait for their request, the most the server "
                                                     "keeps: the oldest of the connection with the most is ended",
                                                     method, bound_),
                                         left_out));
  }
  oldest->End(Status(Code::kResourceExhausted, method + ": ended for a newer call, too many wait for their request"));
  return entry;
}

void WaitingCalls::Expire(const std::shared_ptr<Entry>& entry, const std::string& method, const Status& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!UnlistLocked(*entry)) return;
  }
  if (why.code() == Code::kResourceExhausted) return entry->End(why);  // no thread could time the wait
  const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(within_).count();
  if (uint64_t left_out = 0; expired_pace_.Pass(Clock::now(), &left_out)) {
    log::Warnf("{}", log::LinePace::Said(fmt::format("{}: a call's request did not come within {} ms of its headers: "
                                                     "the call is ended",
                                                     method, within),
                                         left_out));
  }
  entry->End(Status(Code::kDeadlineExceeded, fmt::format("{}: the request did not come within {} ms", method, within)));
}

bool WaitingCalls::Remove(const std::shared_ptr<Entry>& entry) {
  const bool ended = entry->Done();
  {
    std::lock_guard<std::mutex> lock(mu_);
    UnlistLocked(*entry);
  }
  // Waits for an expiry under way on another thread; the context's timer goes with it.
  if (entry->due_ != nullptr) {
    entry->due_->StopAfterDone(entry->due_callback_);
    entry->due_.reset();
  }
  return ended;
}

}  // namespace rpc
