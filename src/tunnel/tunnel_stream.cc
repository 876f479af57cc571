#include "tunnel/tunnel_stream.h"

#include <condition_variable>
#include <vector>

#include "rpc/call.h"

namespace tunnel {

namespace {

// Frames from several threads go out in batches: a sender that finds nobody writing becomes the
// writer and writes what has queued up meanwhile, letting gRPC hold all but the last frame of a
// batch so that one flush carries them all. Once its own frame is out it hands the writing over to
// a sender still waiting, so nobody writes for the others for long.
class ChannelTunnelStream : public TunnelStream {
 public:
  explicit ChannelTunnelStream(const std::shared_ptr<rpc::Context>& context) : call_(context) {}
  ~ChannelTunnelStream() override {
    // Posted frames are owned by the queue; senders' entries cannot be left (they wait for theirs).
    for (Outgoing* outgoing : queue_) {
      if (outgoing->frame == &outgoing->owned) delete outgoing;
    }
  }

  void Open(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub) {
    stub_ = std::move(stub);
    stream_ = stub_->OpenReverseTunnel(call_.get());
  }

  Status Send(const revtunnel::v1::ServerToClient& frame, Flush flush) override {
    Outgoing outgoing{.frame = &frame, .flush = flush};
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return rpc::EndOfStream();
    Write(lock, &outgoing);
    return outgoing.sent ? Status() : rpc::EndOfStream();
  }

  void Post(revtunnel::v1::ServerToClient frame, Flush flush) override {
    auto outgoing = std::make_unique<Outgoing>();
    outgoing->owned = std::move(frame);
    outgoing->frame = &outgoing->owned;
    outgoing->flush = flush;
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return;
    queue_.push_back(outgoing.release());
    if (!writing_) WriteBatches(lock, nullptr);
  }

  bool Recv(revtunnel::v1::ClientToServer* frame) override {
    std::lock_guard<std::mutex> lock(recv_mu_);
    if (ended_) return false;
    if (!stream_->Read(frame)) {
      ended_ = true;
      return false;
    }
    return true;
  }

  // Frames handed over before the half-close still go out first.
  void CloseSend() override {
    Outgoing outgoing{.frame = nullptr};
    std::unique_lock<std::mutex> lock(send_mu_);
    if (closed_) return;
    Write(lock, &outgoing);
    closed_ = true;
  }

  void Cancel() override { call_->TryCancel(); }

  Status Finish() override {
    {
      // No write may run while the call finishes; later sends are refused.
      std::unique_lock<std::mutex> lock(send_mu_);
      closed_ = true;
      written_.wait(lock, [&] { return !writing_; });
    }
    std::lock_guard<std::mutex> lock(recv_mu_);
    if (!finished_) {
      finished_ = true;
      status_ = rpc::FromGrpc(stream_->Finish());
    }
    return status_;
  }

  rpc::ClientCall& call() { return call_; }

  // Waits for the gateway's response headers (none when the stream failed first).
  rpc::Metadata WaitForHeaders() {
    stream_->WaitForInitialMetadata();
    return rpc::FromGrpcMetadata(call_->GetServerInitialMetadata());
  }

 private:
  // A queued frame. A sender's entry lives on its stack and is marked done once written; a posted
  // one owns its frame and is deleted once written. A null frame is the half-close.
  struct Outgoing {
    const revtunnel::v1::ServerToClient* frame;
    Flush flush = Flush::kNow;
    bool done = false;
    bool sent = false;
    revtunnel::v1::ServerToClient owned = {};
  };

  // Queues `mine` (a sender's own entry) and waits until it has been written, writing batches
  // itself whenever nobody else is.
  void Write(std::unique_lock<std::mutex>& lock, Outgoing* mine) {
    queue_.push_back(mine);
    waiting_senders_++;
    while (true) {
      written_.wait(lock, [&] { return mine->done || !writing_; });
      if (mine->done) return;
      WriteBatches(lock, mine);
      if (mine->done) return;
    }
  }

  // Writes batches until the queue is empty, or until `mine` is out and another sender waits to
  // take over. Called with the lock held and nobody writing.
  void WriteBatches(std::unique_lock<std::mutex>& lock, Outgoing* mine) {
    writing_ = true;
    while (!queue_.empty()) {
      std::vector<Outgoing*> batch;
      batch.swap(queue_);
      bool ok = !closed_;
      lock.unlock();
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i]->frame == nullptr) {
          if (ok) stream_->WritesDone();
          ok = false;
          continue;
        }
        grpc::WriteOptions options;
        if (i + 1 < batch.size() || batch[i]->flush == Flush::kWithNext) options.set_buffer_hint();
        ok = ok && stream_->Write(*batch[i]->frame, options);
        batch[i]->sent = ok;
      }
      lock.lock();
      if (!ok) closed_ = true;
      for (Outgoing* outgoing : batch) {
        if (outgoing->frame == &outgoing->owned) {
          delete outgoing;
        } else {
          outgoing->done = true;
          waiting_senders_--;
        }
      }
      if ((mine == nullptr || mine->done) && waiting_senders_ > 0) break;
    }
    writing_ = false;
    written_.notify_all();
  }

  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;  // keeps the channel alive
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<revtunnel::v1::ServerToClient,
                                                    revtunnel::v1::ClientToServer>> stream_;
  std::mutex send_mu_;
  std::condition_variable written_;  // a batch is out, or the writing is free to take
  std::vector<Outgoing*> queue_;     // frames waiting to be written, in order
  int waiting_senders_ = 0;          // senders whose frames are queued or being written
  bool writing_ = false;             // a sender is writing batches
  bool closed_ = false;              // no more sends
  std::mutex recv_mu_;
  bool ended_ = false;     // Read has failed
  bool finished_ = false;
  Status status_;
};

}  // namespace

support::Result<OpenedTunnel> OpenReverseTunnel(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub,
                                                const std::shared_ptr<rpc::Context>& context,
                                                const rpc::Metadata& metadata) {
  if (Status valid = rpc::CheckMetadata(metadata); !valid.ok()) return valid;
  auto stream = std::make_shared<ChannelTunnelStream>(context);
  for (const auto& [key, values] : metadata) {
    for (const std::string& value : values) stream->call()->AddMetadata(key, value);
  }
  stream->Open(std::move(stub));
  OpenedTunnel opened{stream, stream->WaitForHeaders()};
  return opened;
}

}  // namespace tunnel
