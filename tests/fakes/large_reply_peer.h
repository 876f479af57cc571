// LargeReplyPeer: a peer that answers every call, whatever its method, with one message of a size
// the test sets, for tests of what the daemon takes in from the peers it dials. Run it on a
// LocalPeer. The message is one field that no schema has, which every message type parses (and
// keeps as an unknown field); its bytes are one static block repeated, so that a reply of hundreds
// of MiB costs the peer no memory. A unary call is answered once its request has come; a stream
// once its first message has, and then ended.

#ifndef SYSSERVD_TESTS_FAKES_LARGE_REPLY_PEER_H_
#define SYSSERVD_TESTS_FAKES_LARGE_REPLY_PEER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

namespace fakes {

class LargeReplyPeer : public grpc::CallbackGenericService {
 public:
  // The size of each later reply, in bytes (at least 8).
  void Answer(size_t bytes) { message_bytes_ = bytes; }

  // A message of `bytes` bytes (at least 8; one more at the few sizes where a field's length takes a
  // byte more): one unknown field, its bytes from the static block.
  static grpc::ByteBuffer Message(size_t bytes) {
    static const std::string block(1 << 20, 'x');
    // Field 1000, length-delimited, then the field's length as a varint, as long as the message
    // leaves it.
    auto header = [](uint64_t length) {
      std::string bytes = {static_cast<char>(0xc2), static_cast<char>(0x3e)};
      for (uint64_t left = length;; left >>= 7) {
        bytes.push_back(static_cast<char>((left & 0x7f) | (left >= 0x80 ? 0x80 : 0)));
        if (left < 0x80) return bytes;
      }
    };
    size_t field = bytes - header(bytes).size();
    if (header(field).size() + field < bytes) field++;
    std::vector<grpc::Slice> slices = {grpc::Slice(header(field))};
    for (size_t at = 0; at < field; at += block.size()) {
      slices.emplace_back(block.data(), std::min(block.size(), field - at), grpc::Slice::STATIC_SLICE);
    }
    return grpc::ByteBuffer(slices.data(), slices.size());
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(size_t bytes) : reply_(Message(bytes)) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(message_bytes_);
  }

  std::atomic<size_t> message_bytes_{8};
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_LARGE_REPLY_PEER_H_
