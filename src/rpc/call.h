// What a service implementation sees of one call, whatever transport carries it: the call's
// context with its metadata, and for streaming methods the stream of messages.

#ifndef SYSSERVD_RPC_CALL_H_
#define SYSSERVD_RPC_CALL_H_

#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "rpc/context.h"
#include "rpc/metadata.h"
#include "support/status.h"

namespace rpc {

// The error a read gives once the peer has ended the request direction: "EOF", code 2.
Status EndOfStream();
bool IsEndOfStream(const Status& status);

// How a transport sends the response metadata of one call.
class ResponseMetadata {
 public:
  virtual ~ResponseMetadata() = default;
  // Gathers headers for the response; "already sent headers" once they went.
  virtual Status SetHeader(const Metadata& headers) = 0;
  // Gathers them and sends the headers now.
  virtual Status SendHeader(const Metadata& headers) = 0;
  // Gathers trailers; "already finished" after the call ended.
  virtual Status SetTrailer(const Metadata& trailers) = 0;
};

// One call as its handler sees it. Made by the transport; valid for the handler's run.
// Not copyable. Thread-safe where the underlying context and transport are.
class CallContext {
 public:
  CallContext(std::shared_ptr<Context> context, std::string method, Metadata incoming,
              std::string peer, ResponseMetadata& response)
      : context_(std::move(context)),
        method_(std::move(method)),
        incoming_(std::move(incoming)),
        peer_(std::move(peer)),
        response_(response) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Ends when the call ends: finished, cancelled by the peer, past its deadline, or its
  // transport gone.
  const std::shared_ptr<Context>& context() const { return context_; }
  bool Done() const { return context_->Done(); }
  Status Err() const { return context_->Err(); }
  std::optional<Clock::time_point> Deadline() const { return context_->Deadline(); }

  // Full method name without the leading slash: "robot_ping.RobotPingService/Ping".
  const std::string& method() const { return method_; }
  // Request metadata, keys as the peer sent them.
  const Metadata& incoming_metadata() const { return incoming_; }
  // The peer's address as the transport names it; may be empty.
  const std::string& peer() const { return peer_; }

  Status SetHeader(const Metadata& headers) { return response_.SetHeader(headers); }
  Status SendHeader(const Metadata& headers) { return response_.SendHeader(headers); }
  Status SetTrailer(const Metadata& trailers) { return response_.SetTrailer(trailers); }

 private:
  std::shared_ptr<Context> context_;
  std::string method_;
  Metadata incoming_;
  std::string peer_;
  ResponseMetadata& response_;
};

// The message stream of a streaming call. Reads may run on one thread while writes run on another;
// two reads (or two writes) must not run at once.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual CallContext& context() = 0;
  // Sends one response message.
  virtual Status SendMsg(const google::protobuf::Message& message) = 0;
  // Fills `message` with the next request message; EndOfStream() once the peer half-closed.
  virtual Status RecvMsg(google::protobuf::Message* message) = 0;
};

}  // namespace rpc

#endif  // SYSSERVD_RPC_CALL_H_
