#include "tunnel/flow_control.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tunnel {

using support::Code;

Status WindowExceeded() { return Status(Code::kResourceExhausted, "flow control window exceeded"); }

Status CheckMessageSize(uint64_t size) {
  if (size <= kMaxMessageSize) return Status();
  return Status(Code::kResourceExhausted,
                fmt::format("serialized message is too large: {} bytes > maximum {} bytes", size,
                            kMaxMessageSize));
}

size_t PayloadSize(const Frame& frame) {
  switch (frame.frame_case()) {
    case Frame::kRequestMessage: return frame.request_message().data().size();
    case Frame::kMoreRequestData: return frame.more_request_data().size();
    default: return 0;
  }
}

namespace {

// The size of the next chunk, and whether the one after it may go at once (window is left).
struct Chunk {
  uint32_t size = 0;
  bool next_ready = true;
};

// Cuts `message` into chunks and hands them to `send` in order, the first marked as such; `next`
// gives the next chunk (at least 1 byte unless the message is empty), waiting if need be. A
// message of 0 bytes goes as one empty chunk.
template <typename NextChunk>
Status SendInChunks(std::string_view message, const SendChunk& send, NextChunk next) {
  if (Status size = CheckMessageSize(message.size()); !size.ok()) return size;
  auto total = static_cast<uint32_t>(message.size());
  bool first = true;
  do {
    support::Result<Chunk> chunk = next(message.size());
    if (!chunk.ok()) return chunk.status();
    bool more_follows = chunk->size < message.size() && chunk->next_ready;
    if (Status sent = send(message.substr(0, chunk->size), total, first, more_follows); !sent.ok()) {
      return sent;
    }
    message.remove_prefix(chunk->size);
    first = false;
  } while (!message.empty());
  return Status();
}

// Adds without wrapping: a gateway granting more than 4 GiB in all leaves the window at its top.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

class WindowedSender : public Sender {
 public:
  WindowedSender(std::shared_ptr<rpc::Context> context, SendChunk send, uint32_t window)
      : context_(std::move(context)), send_(std::move(send)), window_(window) {
    wake_on_end_ = context_->AfterDone([this] {
      std::lock_guard<std::mutex> lock(window_mu_);
      window_changed_.notify_all();
    });
  }
  ~WindowedSender() override { context_->StopAfterDone(wake_on_end_); }

  Status Send(std::string_view message) override {
    std::lock_guard<std::mutex> sending(send_mu_);
    return SendInChunks(message, send_, [this](size_t remaining) -> support::Result<Chunk> {
      std::unique_lock<std::mutex> lock(window_mu_);
      window_changed_.wait(lock, [&] { return window_ > 0 || context_->Done(); });
      if (window_ == 0) return context_->Err();
      auto chunk = static_cast<uint32_t>(std::min<size_t>({remaining, window_, kChunkSize}));
      window_ -= chunk;
      return Chunk{chunk, window_ > 0};
    });
  }

  void UpdateWindow(uint32_t n) override {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(window_mu_);
    window_ = SaturatingAdd(window_, n);
    window_changed_.notify_all();
  }

 private:
  std::shared_ptr<rpc::Context> context_;
  SendChunk send_;
  std::mutex send_mu_;    // one message at a time, its chunks together
  std::mutex window_mu_;  // guards window_
  std::condition_variable window_changed_;
  uint32_t window_;       // response payload bytes the gateway still accepts
  uint64_t wake_on_end_ = 0;
};

class UnwindowedSender : public Sender {
 public:
  explicit UnwindowedSender(SendChunk send) : send_(std::move(send)) {}

  Status Send(std::string_view message) override {
    std::lock_guard<std::mutex> sending(send_mu_);
    return SendInChunks(message, send_, [](size_t remaining) -> support::Result<Chunk> {
      return Chunk{static_cast<uint32_t>(std::min<size_t>(remaining, kChunkSize)), true};
    });
  }

  void UpdateWindow(uint32_t) override {}

 private:
  SendChunk send_;
  std::mutex send_mu_;
};

class WindowedReceiver : public Receiver {
 public:
  explicit WindowedReceiver(Grant grant) : grant_(std::move(grant)) {}

  Status Accept(Frame frame) override {
    size_t size = PayloadSize(frame);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Status();
    if (size > window_) return WindowExceeded();
    window_ -= static_cast<uint32_t>(size);
    items_.push_back(std::move(frame));
    if (items_.size() == 1) changed_.notify_one();
    return Status();
  }

  std::optional<Frame> Dequeue(uint64_t still_missing) override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return cancelled_ || !items_.empty() || closed_; });
    if (cancelled_ || items_.empty()) return std::nullopt;
    Frame frame = std::move(items_.front());
    items_.pop_front();
    auto size = static_cast<uint32_t>(PayloadSize(frame));
    window_ = SaturatingAdd(window_, size);
    bool next_follows = still_missing > size && !items_.empty() && PayloadSize(items_.front()) > 0;
    lock.unlock();
    if (size > 0) grant_(size, next_follows);
    return frame;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    changed_.notify_all();
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      cancelled_ = true;
      changed_.notify_all();
    }
    items_.clear();
  }

 private:
  Grant grant_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::deque<Frame> items_;
  uint32_t window_ = kInitialWindowSize;  // request payload bytes the gateway may still send
};

class UnwindowedReceiver : public Receiver {
 public:
  Status Accept(Frame frame) override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return Status();
    slot_ = std::move(frame);
    changed_.notify_all();
    return Status();
  }

  std::optional<Frame> Dequeue(uint64_t) override {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<Frame> frame = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return frame;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  void Cancel() override { Close(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::optional<Frame> slot_;  // the one frame held
};

}  // namespace

std::unique_ptr<Sender> NewWindowedSender(std::shared_ptr<rpc::Context> context, SendChunk send,
                                          uint32_t initial_window) {
  return std::make_unique<WindowedSender>(std::move(context), std::move(send), initial_window);
}
std::unique_ptr<Sender> NewUnwindowedSender(SendChunk send) {
  return std::make_unique<UnwindowedSender>(std::move(send));
}
std::unique_ptr<Receiver> NewWindowedReceiver(Grant grant) {
  return std::make_unique<WindowedReceiver>(std::move(grant));
}
std::unique_ptr<Receiver> NewUnwindowedReceiver() { return std::make_unique<UnwindowedReceiver>(); }

}  // namespace tunnel
