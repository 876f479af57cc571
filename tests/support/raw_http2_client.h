// RawHttp2Client: a client that speaks HTTP/2 itself over one TCP connection, as a hostile local
// client would: after the connection preface and an empty SETTINGS frame it opens calls by their
// HEADERS frames alone, on streams 1, 3, 5, ..., or floods the server with frames of one kind, as
// fast as the socket takes them, and heeds nothing the server says (what the server sends is read
// and dropped, so that it never waits on us, unless it is told to read nothing).

#ifndef SYSSERVD_TESTS_SUPPORT_RAW_HTTP2_CLIENT_H_
#define SYSSERVD_TESTS_SUPPORT_RAW_HTTP2_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/files.h"

namespace testing_support {

// HTTP/2's frame types and flags, and the preface a client opens a connection with, for the tests
// that write frames themselves.
namespace http2 {
inline constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                         kPushPromise = 0x5, kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}  // namespace http2

// One HTTP/2 frame: its 9-byte header (`stream` written as given, the reserved bit included), then
// `payload`.
inline std::string Http2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string frame;
  for (int shift : {16, 8, 0}) frame.push_back(static_cast<char>(payload.size() >> shift));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(stream >> shift));
  return frame.append(payload);
}

// The prefix that leads a gRPC message of `length` bytes: its flag byte, 0 (uncompressed), then
// `length` in 4 bytes, big-endian.
inline std::string GrpcMessagePrefix(uint32_t length) {
  std::string prefix(1, '\0');
  for (int shift : {24, 16, 8, 0}) prefix.push_back(static_cast<char>(length >> shift));
  return prefix;
}

// A header block of a gRPC call to `path` in HPACK, by static-table entries and literals that are
// never indexed, so that every block stands alone. An empty `path` leaves :path out.
inline std::string GrpcCallHeaders(std::string_view path) {
  std::string block;
  block.push_back(static_cast<char>(0x83));  // :method POST
  block.push_back(static_cast<char>(0x86));  // :scheme http
  auto literal_with_name_index = [&](uint8_t index, std::string_view value) {
    if (index < 15) {
      block.push_back(static_cast<char>(index));
    } else {
      block.push_back(0x0f);
      block.push_back(static_cast<char>(index - 15));
    }
    block.push_back(static_cast<char>(value.size()));  // under 127: one byte, not Huffman-coded
    block.append(value);
  };
  if (!path.empty()) literal_with_name_index(4, path);  // :path
  literal_with_name_index(1, "localhost");          // :authority
  literal_with_name_index(31, "application/grpc");  // content-type
  block.push_back(0x00);                            // a new name: te
  block.push_back(2);
  block.append("te");
  block.push_back(8);
  block.append("trailers");
  return block;
}

class RawHttp2Client {
 public:
  enum class Calls {
    kWithoutRequest,  // headers only: the call waits for a request that never comes
    kWhole,           // headers, then an empty request message that ends the stream
    kCancelled,       // headers, then RST_STREAM (CANCEL) at once
    kWithoutPath,     // headers without :path that end the stream, which gRPC answers itself
  };
  // Floods of frames that open no call (the header blocks open one, which never starts).
  enum class Frames {
    kPings,             // PING after PING
    kSettings,          // empty SETTINGS after empty SETTINGS
    kPriorities,        // PRIORITY on streams never opened
    kResets,            // RST_STREAM on streams never opened
    kEmptyData,         // DATA without payload or END_STREAM on streams never opened
    kWindowUpdates,     // WINDOW_UPDATE of the connection's window by 1
    kEndlessBlock,      // a call's HEADERS without END_HEADERS, then CONTINUATIONs of one header's
                        // value without end
    kTinyHeaderBlock,   // a call's HEADERS without END_HEADERS, then CONTINUATIONs each of header
                        // fields of one byte's name and value, without end
    kDribble,           // a call to the path DribbleTo gave whose request says 4 MiB, then DATA of
                        // one byte after DATA of one byte
    kLargeRequests,     // calls to the path DribbleTo gave, one after the other, whose requests
                        // say 4 MiB and come in DATA of 1 KiB
    kSpacedRequests,    // as kLargeRequests, each DATA followed by frames of a type HTTP/2 does
                        // not define, of 16000 bytes at first (SpaceBy), which the server reads
                        // and skips
  };

  // Connects to `port` on 127.0.0.1, from `source` (an address of 127.0.0.0/8) and `source_port`
  // (0: any), and sends the preface and SETTINGS. connected() tells whether that went.
  explicit RawHttp2Client(int port, const char* source = "127.0.0.1", uint16_t source_port = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(source_port);
    inet_pton(AF_INET, source, &from.sin_addr);
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval patience{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    connected_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (connected_) connected_ = Send(http2::kPreface + Http2Frame(http2::kSettings, 0, 0, ""));
  }

  bool connected() const { return connected_; }
  // How long a write waits for the server to take some of it before Open gives up (10 s at first).
  void SetSendPatience(std::chrono::milliseconds patience) {
    timeval value{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  }
  // The path of the calls that Frames::kDribble, kLargeRequests and kSpacedRequests send their
  // requests on (at first the data-sync service's GetHardwareInfo).
  void DribbleTo(std::string path) { dribble_path_ = std::move(path); }
  // Frames::kSpacedRequests follows each DATA frame with `bytes` of unknown frames, in frames of
  // 16000 bytes at most.
  void SpaceBy(size_t bytes) { spacing_ = bytes; }
  // From now on what the server sends is left unread (at first it is read and dropped as it comes).
  void StopReading() { reading_ = false; }
  // Why Open's last write failed: EAGAIN when the server took nothing for the patience, another
  // errno when it closed the connection; 0 if none failed.
  int send_error() const { return send_error_; }
  int fd() const { return fd_.get(); }
  uint16_t local_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  // Opens up to `count` calls of `path` ("/pkg.Service/Method") as `calls` says, each on a new
  // stream, as fast as the socket takes them; a whole call sends `request` (a serialized message).
  // Gives how many went out before the server closed the connection, at most: those of the batch
  // it was sending count in (all of them if it did not).
  int Open(int count, std::string_view path, Calls calls, std::string_view request = {}) {
    return Batched(count, [&](int) {
      const uint32_t stream = next_stream_;
      next_stream_ += 2;
      std::string frames = calls == Calls::kWithoutPath
                               ? Http2Frame(0x1, 0x4 | 0x1, stream, GrpcCallHeaders(""))  // and END_STREAM
                               : Http2Frame(0x1, 0x4, stream, GrpcCallHeaders(path));     // END_HEADERS
      if (calls == Calls::kWhole) {
        const std::string message = GrpcMessagePrefix(static_cast<uint32_t>(request.size())).append(request);
        frames += Http2Frame(0x0, 0x1, stream, message);
      }
      if (calls == Calls::kCancelled) frames += Http2Frame(0x3, 0, stream, std::string("\0\0\0\x8", 4));
      return frames;
    });
  }

  // Sends one HEADERS frame of a call to `path` on `stream` as given, whatever HTTP/2 says of it.
  // False when the server has closed the connection.
  bool OpenOn(uint32_t stream, std::string_view path) {
    return Send(Http2Frame(0x1, 0x4, stream, GrpcCallHeaders(path)));
  }

  // Sends up to `count` frames of `frames` as fast as the socket takes them. Gives how many went
  // out before the server closed the connection, at most, as Open does.
  int Flood(int count, Frames frames) {
    const bool block = frames == Frames::kEndlessBlock || frames == Frames::kTinyHeaderBlock;
    if (frames == Frames::kDribble && !opened_block_) {
      opened_block_ = true;
      if (!Send(Http2Frame(0x1, 0x4, next_stream_, GrpcCallHeaders(dribble_path_)) +
                Http2Frame(0x0, 0, next_stream_, GrpcMessagePrefix(4 << 20)))) {
        return 0;
      }
    }
    if (block && !opened_block_) {
      opened_block_ = true;
      std::string headers = GrpcCallHeaders("/flood.Of/Headers");
      if (frames == Frames::kEndlessBlock) headers += std::string("\x00\x01x\x7f\xff\xff\xff\x07", 9);  // x: 16 MiB
      if (!Send(Http2Frame(0x1, 0, next_stream_, headers))) return 0;
    }
    return Batched(count, [&](int i) {
      // Streams never opened: even ones, which a client never opens.
      const uint32_t idle = 2 * static_cast<uint32_t>(i % 1000000) + 2;
      switch (frames) {
        case Frames::kPings: return Http2Frame(0x6, 0, 0, std::string(8, static_cast<char>(i)));
        case Frames::kSettings: return Http2Frame(0x4, 0, 0, "");
        case Frames::kPriorities: return Http2Frame(0x2, 0, idle, std::string("\0\0\0\0\x0f", 5));
        case Frames::kResets: return Http2Frame(0x3, 0, idle, std::string("\0\0\0\x8", 4));
        case Frames::kEmptyData: return Http2Frame(0x0, 0, idle, "");
        case Frames::kWindowUpdates: return Http2Frame(0x8, 0, 0, std::string("\0\0\0\x1", 4));
        case Frames::kEndlessBlock: return Http2Frame(0x9, 0, next_stream_, std::string(16000, 'v'));
        case Frames::kDribble: return Http2Frame(0x0, 0, next_stream_, "d");
        case Frames::kLargeRequests:
        case Frames::kSpacedRequests: {
          std::string sent;
          if (large_sent_ == 0) {
            sent = Http2Frame(0x1, 0x4, next_stream_, GrpcCallHeaders(dribble_path_)) +
                   Http2Frame(0x0, 0, next_stream_, GrpcMessagePrefix(4 << 20));
          }
          sent += Http2Frame(0x0, 0, next_stream_, std::string(1024, 'p'));
          for (size_t spaced = 0; frames == Frames::kSpacedRequests && spaced < spacing_; spaced += 16000) {
            sent += Http2Frame(0xf0, 0, 0, std::string(std::min<size_t>(16000, spacing_ - spaced), 'u'));
          }
          large_sent_ += 1024;
          if (large_sent_ == 4 << 20) {
            large_sent_ = 0;
            next_stream_ += 2;
          }
          return sent;
        }
        case Frames::kTinyHeaderBlock: {
          std::string fields;
          while (fields.size() < 16000) fields += std::string("\x00\x01t\x01v", 5);
          return Http2Frame(0x9, 0, next_stream_, fields);
        }
      }
      return std::string();
    });
  }

 private:
  // Sends `count` frames (or groups of frames) made by `frame(i)` in batches of about 16 KiB; gives
  // how many went out before the server closed the connection, at most.
  template <typename MakeFrame>
  int Batched(int count, MakeFrame&& frame) {
    std::string batch;
    for (int sent = 0; sent < count; ++sent) {
      batch += frame(sent);
      if (batch.size() >= 16 * 1024 || sent + 1 == count) {
        if (!Send(batch)) return sent + 1;
        batch.clear();
        Drain();
      }
    }
    return count;
  }

  bool Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        send_error_ = n < 0 ? errno : EPIPE;
        return false;
      }
      done += static_cast<size_t>(n);
      Drain();
    }
    return true;
  }

  // Reads and drops what the server has sent so far, while reading.
  void Drain() {
    if (!reading_) return;
    char buffer[16 * 1024];
    while (recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  support::UniqueFd fd_;
  bool connected_ = false;
  int send_error_ = 0;
  uint32_t next_stream_ = 1;
  bool reading_ = true;
  bool opened_block_ = false;  // the HEADERS of a flood's header block has been sent
  uint32_t large_sent_ = 0;    // of the request kLargeRequests or kSpacedRequests sends
  size_t spacing_ = 16000;     // of kSpacedRequests' DATA frames
  std::string dribble_path_ = "/robot_data_sync.DataSyncService/GetHardwareInfo";
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_RAW_HTTP2_CLIENT_H_
