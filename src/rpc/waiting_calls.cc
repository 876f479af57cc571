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
  context_->TryCancel();
}

std::shared_ptr<WaitingCalls::Entry> WaitingCalls::Add(grpc::GenericCallbackServerContext* context,
                                                       const std::string& method) {
  auto entry = std::make_shared<Entry>(context);
  std::shared_ptr<Entry> oldest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry->where_ = entries_.insert(entries_.end(), entry);
    if (entries_.size() > bound_) {
      oldest = std::move(entries_.front());
      entries_.pop_front();
      oldest->where_.reset();
    }
  }
  if (oldest == nullptr) return entry;
  if (pace_.Due(Clock::now())) {
    log::Warnf("{}: {} calls wait for their request, the most the server keeps: the oldest is ended",
               method, bound_);
  }
  oldest->End();
  return entry;
}

bool WaitingCalls::Remove(const std::shared_ptr<Entry>& entry) {
  const bool ended = entry->Done();
  std::lock_guard<std::mutex> lock(mu_);
  if (entry->where_) {
    entries_.erase(*entry->where_);
    entry->where_.reset();
  }
  return ended;
}

}  // namespace rpc
