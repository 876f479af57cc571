#include "rpc/waiting_calls.h"

#include "support/log.h"

namespace rpc {

namespace log = support::log;

bool WaitingCalls::Entry::Done() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  done_ = true;
  return ended_;
}

void WaitingCalls::Entry::End() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (done_) return;
  ended_ = true;
  end_();
}

std::shared_ptr<WaitingCalls::Entry> WaitingCalls::Add(std::string connection, const std::string& method,
                                                       std::function<void()> end) {
  std::shared_ptr<Entry> oldest;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = std::make_shared<Entry>(std::move(connection), listed_++, std::move(end));
    auto& calls = by_connection_[entry->connection_];
    entry->where_ = calls.insert(calls.end(), entry);
    if (++count_ > bound_) {
      // The connection with the most waiting; of those with as many, the one whose oldest waits
      // longest. Never the new call: either its connection has an older one, or another has.
      auto most = by_connection_.begin();
      for (auto each = by_connection_.begin(); each != by_connection_.end(); ++each) {
        if (each->second.size() > most->second.size() ||
            (each->second.size() == most->second.size() && each->second.front()->order_ < most->second.front()->order_)) {
          most = each;
        }
      }
      oldest = std::move(most->second.front());
      most->second.pop_front();
      oldest->where_.reset();
      if (most->second.empty()) by_connection_.erase(most);
      --count_;
    }
  }
  if (oldest == nullptr) return entry;
  if (uint64_t left_out = 0; pace_.Pass(Clock::now(), &left_out)) {
    log::Warnf("{}", log::LinePace::Said(fmt::format("{}: {} calls wait for their request, the most the server "
                                                     "keeps: the oldest of the connection with the most is ended",
                                                     method, bound_),
                                         left_out));
  }
  oldest->End();
  return entry;
}

bool WaitingCalls::Remove(const std::shared_ptr<Entry>& entry) {
  const bool ended = entry->Done();
  std::lock_guard<std::mutex> lock(mu_);
  if (entry->where_) {
    auto calls = by_connection_.find(entry->connection_);
    calls->second.erase(*entry->where_);
    if (calls->second.empty()) by_connection_.erase(calls);
    entry->where_.reset();
    --count_;
  }
  return ended;
}

}  // namespace rpc
