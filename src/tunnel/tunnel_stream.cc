#include "tunnel/tunnel_stream.h"

#include "rpc/call.h"

namespace tunnel {

namespace {

class GrpcTunnelStream : public TunnelStream {
 public:
  explicit GrpcTunnelStream(const std::shared_ptr<rpc::Context>& context) : call_(context) {}

  void Open(std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub) {
    stub_ = std::move(stub);
    stream_ = stub_->OpenReverseTunnel(call_.get());
  }

  Status Send(const revtunnel::v1::ServerToClient& frame) override {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_ || !stream_->Write(frame)) {
      closed_ = true;
      return rpc::EndOfStream();
    }
    return Status();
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

  void CloseSend() override {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (closed_) return;
    closed_ = true;
    stream_->WritesDone();
  }

  void Cancel() override { call_->TryCancel(); }

  Status Finish() override {
    {
      // No send may run while the call finishes; later sends are refused.
      std::lock_guard<std::mutex> lock(send_mu_);
      closed_ = true;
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
    rpc::Metadata headers;
    for (const auto& [key, value] : call_->GetServerInitialMetadata()) {
      headers[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
    }
    return headers;
  }

 private:
  std::shared_ptr<revtunnel::v1::TunnelService::StubInterface> stub_;  // keeps the channel alive
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<revtunnel::v1::ServerToClient,
                                                    revtunnel::v1::ClientToServer>> stream_;
  std::mutex send_mu_;
  bool closed_ = false;    // no more sends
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
  auto stream = std::make_shared<GrpcTunnelStream>(context);
  for (const auto& [key, values] : metadata) {
    for (const std::string& value : values) stream->call()->AddMetadata(key, value);
  }
  stream->Open(std::move(stub));
  OpenedTunnel opened{stream, stream->WaitForHeaders()};
  return opened;
}

}  // namespace tunnel
