#include "rpc/stream_counter.h"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/raw_http2_client.h"

namespace rpc {
namespace {

using testing_support::GrpcMessagePrefix;
using testing_support::Http2Frame;

using namespace testing_support::http2;

// The counter counts each HEADERS frame that opens a stream above those seen (not trailers on a
// stream already open, nor other frames, nor what the preface or a payload holds), and holds the
// bytes back at the header of the first that may not open, however the bytes are cut into pieces:
// a header cut between two pieces included. Let go, it goes on from there.
TEST(StreamCounterTest, CountsNewStreamsAndHoldsAtTheHeaderWhereverTheBytesAreCut) {
  std::string bytes = kPreface;
  bytes += Http2Frame(kSettings, 0, 0, "");
  bytes += Http2Frame(kHeaders, kEndHeaders, 1, "headers of 1");
  // A payload that reads like a HEADERS frame's header opening stream 9.
  bytes += Http2Frame(kData, 0, 1, Http2Frame(kHeaders, kEndHeaders, 9, ""));
  bytes += Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "trailers of 1");
  bytes += Http2Frame(kHeaders, kEndHeaders, 3, "x");
  bytes += Http2Frame(kWindowUpdate, 0, 0, std::string("\0\0\x10\0", 4));
  const size_t third = bytes.size();
  bytes += Http2Frame(kHeaders, 0, 5, "headers of 5, ");
  bytes += Http2Frame(kContinuation, kEndHeaders, 5, "continued");
  bytes += Http2Frame(kData, 0, 5, "x");

  for (size_t piece = 1; piece <= bytes.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    StreamCounter counter;
    int64_t allowed = 2;
    auto may_open = [&] { return counter.opened() < allowed; };
    size_t at = 0;
    // Fed as a relay would: a piece at a time, again from where it was held.
    auto feed = [&] {
      while (at < bytes.size()) {
        const size_t size = std::min(piece, bytes.size() - at);
        const size_t passed =
            counter.Pass(reinterpret_cast<const uint8_t*>(bytes.data()) + at, size, may_open);
        at += passed;
        if (passed < size) return;
      }
    };
    feed();
    EXPECT_EQ(counter.opened(), 2);
    // Held before the third call's header is whole: gRPC has not been given what would open it.
    EXPECT_GE(at, third);
    EXPECT_LT(at, third + 9);
    const size_t held_at = at;
    feed();
    EXPECT_EQ(at, held_at) << "held again further on though nothing changed";
    allowed = 3;
    feed();
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(counter.opened(), 3);
  }
}

// What a connection carries, in order: the client's frames and gRPC's between them.
struct Step {
  bool from_grpc;
  std::string bytes;
};
std::vector<Step> Client(const std::string& bytes, int times = 1) { return std::vector<Step>(times, {false, bytes}); }
std::vector<Step> Grpc(const std::string& bytes, int times = 1) { return std::vector<Step>(times, {true, bytes}); }
void Append(std::vector<Step>& steps, const std::vector<Step>& more) { steps.insert(steps.end(), more.begin(), more.end()); }
std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  Append(steps, more);
  return steps;
}
std::vector<Step> Answered(const std::string& client, const std::string& grpc, int times) {
  std::vector<Step> steps;
  for (int i = 0; i < times; ++i) steps.insert(steps.end(), {{false, client}, {true, grpc}});
  return steps;
}

// Feeds `steps` to `counter`, every call let open; gives how many of the client's bytes passed.
size_t Feed(StreamCounter& counter, const std::vector<Step>& steps) {
  size_t passed = 0;
  for (const Step& step : steps) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(step.bytes.data());
    if (step.from_grpc) {
      counter.Answered(bytes, step.bytes.size());
      continue;
    }
    const size_t taken = counter.Pass(bytes, step.bytes.size(), [] { return true; });
    passed += taken;
    if (taken < step.bytes.size()) break;
  }
  return passed;
}

size_t ClientBytes(const std::vector<Step>& steps) {
  size_t bytes = 0;
  for (const Step& step : steps) bytes += step.from_grpc ? 0 : step.bytes.size();
  return bytes;
}

// How many DATA frames of one message pass when the first carries `first` bytes of it and each
// after it `each`: a frame beyond kMessageFramesFree and one for each kMessageBytesPerFrame of the
// message's bytes before it is one too many.
int64_t MessageFramesPassing(int64_t first, int64_t each) {
  int64_t frames = 1;
  for (int64_t bytes = first; frames + 1 <= StreamCounter::kMessageFramesFree + bytes / StreamCounter::kMessageBytesPerFrame;
       bytes += each) {
    frames++;
  }
  return frames;
}

// How many DATA frames of one message, each of `each` bytes of it and followed by `spread` bytes
// that gRPC reads and lets go, pass with what follows them: what passes while a message is in
// assembly may be kSpreadBytesFree and kSpreadBytesPerByte for each of its bytes.
int64_t SpreadFramesPassing(uint64_t each, uint64_t spread) {
  int64_t frames = 0;
  while ((frames + 1) * spread <= StreamCounter::kSpreadBytesFree + StreamCounter::kSpreadBytesPerByte * (frames + 1) * each) {
    frames++;
  }
  return frames;
}

// Repeats `steps` `times` times.
std::vector<Step> Times(const std::vector<Step>& steps, int64_t times) {
  std::vector<Step> repeated;
  for (int64_t i = 0; i < times; ++i) repeated.insert(repeated.end(), steps.begin(), steps.end());
  return repeated;
}

// DATA on `stream` with `data` and `padding` bytes of padding after it.
std::string PaddedData(uint32_t stream, const std::string& data, uint8_t padding) {
  return Http2Frame(kData, 0x8, stream, std::string(1, static_cast<char>(padding)) + data + std::string(padding, '\0'));
}

// A client that breaks a rule of HTTP/2 that gRPC does not hold it to, or passes a bound on what it
// makes gRPC answer, queue or keep, is stopped at the header of the frame that does it, which counts
// no call: every byte before it passes, with the calls it opens, and nothing after. The same client
// one frame short passes whole. gRPC's ACKs answer the client's PINGs and SETTINGS still unanswered
// (its own PINGs, and ACKs with none unanswered, answer nothing); its DATA frames let the client send
// more WINDOW_UPDATEs.
TEST(StreamCounterTest, StopsAtTheFrameThatBreaksARuleOrPassesABound) {
  using Fault = StreamCounter::Fault;
  const std::string opening = kPreface + Http2Frame(kSettings, 0, 0, "");
  const std::vector<Step> start = Then(Client(opening), Grpc(Http2Frame(kSettings, 0, 0, "") + Http2Frame(kSettings, kAck, 0, "")));
  const std::string call = Http2Frame(kHeaders, kEndHeaders, 1, testing_support::GrpcCallHeaders("/a.B/C"));
  const std::string ping = Http2Frame(kPing, 0, 0, std::string(8, 'p'));
  const std::string ping_ack = Http2Frame(kPing, kAck, 0, std::string(8, 'p'));
  const std::string settings = Http2Frame(kSettings, 0, 0, std::string("\0\x04\0\x01\0\0", 6));
  const std::string settings_ack = Http2Frame(kSettings, kAck, 0, "");
  const std::string open_block = Http2Frame(kHeaders, 0, 1, std::string(100, 'h'));
  const std::string call_3 = Http2Frame(kHeaders, kEndHeaders, 3, testing_support::GrpcCallHeaders("/a.B/C"));
  const std::string byte_on_1 = Http2Frame(kData, 0, 1, "d");
  const std::string kib_on_1 = Http2Frame(kData, 0, 1, std::string(1024, 'k'));
  const std::string unknown = Http2Frame(0xf0, 0, 0, std::string(16000, 'u'));
  const std::string closed_data = Http2Frame(kData, 0, 3, std::string(8000, 'u'));
  std::string prefix_bytewise;
  for (char byte : GrpcMessagePrefix(1 << 20)) prefix_bytewise += Http2Frame(kData, 0, 1, std::string(1, byte));
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last is the frame at fault
    Fault fault;
    int64_t opened;  // by the frames before it
  };
  const Case cases[] = {
      {"HEADERS on an even stream after a call", Then(Then(start, Client(call)), Client(Http2Frame(kHeaders, kEndHeaders, 0x7ffffffe, "x"))),
       Fault::kStreamOfServer, 1},
      {"HEADERS on stream 0", Then(start, Client(Http2Frame(kHeaders, kEndHeaders, 0, "x"))), Fault::kStreamOfServer, 0},
      {"a header block continued to one byte past its bound",
       Then(start, {{false, open_block}, {false, Http2Frame(kContinuation, 0, 1, std::string(16000, 'c'))},
                    {false, Http2Frame(kContinuation, 0, 1, std::string(16641, 'c'))},
                    {false, Http2Frame(kContinuation, kEndHeaders, 1, "c")}}),
       Fault::kBlockTooLarge, 1},
      {"one HEADERS frame past the bound of a block",
       Then(start, Client(Http2Frame(kHeaders, kEndHeaders, 1, std::string(StreamCounter::kHeaderBlockBytes - 8, 'h')))),
       Fault::kBlockTooLarge, 0},
      {"a CONTINUATION after the block's end",
       Then(start, {{false, Http2Frame(kHeaders, kEndHeaders, 1, "h")}, {false, Http2Frame(kContinuation, 0, 1, "c")}}),
       Fault::kContinuesNothing, 1},
      {"a PING inside a header block", Then(start, {{false, open_block}, {false, ping}}), Fault::kBlockBroken, 1},
      {"a CONTINUATION of another stream inside a header block",
       Then(start, {{false, open_block}, {false, Http2Frame(kContinuation, kEndHeaders, 3, "c")}}), Fault::kBlockBroken, 1},
      {"a PUSH_PROMISE", Then(start, Client(Http2Frame(kPushPromise, kEndHeaders, 1, std::string("\0\0\0\x02x", 5)))),
       Fault::kPushPromise, 0},
      {"PINGs past those unanswered, after many answered",
       Then(Then(Then(Then(start, Grpc(ping_ack, 10)), Answered(ping, ping_ack, 1000)),
                 Then(Grpc(ping), Client(ping, StreamCounter::kPingsUnanswered))),
            Client(ping)),
       Fault::kPings, 0},
      {"SETTINGS past those unanswered, ACKs of gRPC's own among them",
       Then(Then(Then(start, Answered(settings, settings_ack, 100)),
                 Client(settings_ack + settings, StreamCounter::kSettingsUnanswered)),
            Client(settings)),
       Fault::kSettings, 0},
      {"RST_STREAM past what one call allows",
       Then(Then(Then(start, Client(call)),
                 Client(Http2Frame(kRstStream, 0, 1, std::string(4, '\0')), StreamCounter::kResets.For(1, 0))),
            Client(Http2Frame(kRstStream, 0, 3, std::string(4, '\0')))),
       Fault::kResets, 1},
      {"PRIORITY past what one call allows",
       Then(Then(Then(start, Client(call)),
                 Client(Http2Frame(kPriority, 0, 5, std::string(5, '\x01')), StreamCounter::kPriorities.For(1, 0))),
            Client(Http2Frame(kPriority, 0, 7, std::string(5, '\x01')))),
       Fault::kPriorities, 1},
      {"WINDOW_UPDATE past what one call and the data sent to it allow",
       Then(Then(Then(Then(start, Client(call)), Grpc(Http2Frame(kData, 0, 1, "d"), 2)),
                 Client(Http2Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)), StreamCounter::kWindowUpdates.For(1, 2))),
            Client(Http2Frame(kWindowUpdate, 0, 1, std::string("\0\0\0\x01", 4)))),
       Fault::kWindowUpdates, 1},
      {"empty DATA frames past a run, after runs broken by one with a payload",
       Then(Then(Then(start, Client(Http2Frame(kData, 0, 2, ""), StreamCounter::kEmptyFramesInARow)),
                 Then(Client(Http2Frame(kData, 0, 2, "d")), Client(Http2Frame(kData, 0, 2, ""), StreamCounter::kEmptyFramesInARow))),
            Client(Http2Frame(kData, 0, 2, ""))),
       Fault::kEmptyFrames, 0},
      {"empty CONTINUATIONs past a run",
       Then(Then(Then(start, Client(open_block)), Client(Http2Frame(kContinuation, 0, 1, ""), StreamCounter::kEmptyFramesInARow)),
            Client(Http2Frame(kContinuation, 0, 1, ""))),
       Fault::kEmptyFrames, 1},
      {"a message a byte a frame, after its prefix",
       Then(Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(4 << 20)))),
                 Client(byte_on_1, MessageFramesPassing(5, 1) - 1)),
            Client(byte_on_1)),
       Fault::kMessageFrames, 1},
      {"a message's prefix a byte a frame, then its bytes",
       Then(Then(Then(start, Client(call + prefix_bytewise)), Client(byte_on_1, MessageFramesPassing(1, 1) - 5)),
            Client(byte_on_1)),
       Fault::kMessageFrames, 1},
      {"a message a byte a frame, each frame padded with 10 bytes more",
       Then(Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(4 << 20)))),
                 Client(PaddedData(1, "p", 10), MessageFramesPassing(5, 1) - 1)),
            Client(PaddedData(1, "p", 10))),
       Fault::kMessageFrames, 1},
      {"a message in frames of 10 bytes past a request's bound",
       Then(Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20) + std::string(5, 'p')))),
                 Client(Http2Frame(kData, 0, 1, std::string(10, 'p')), MessageFramesPassing(10, 10) - 1)),
            Client(Http2Frame(kData, 0, 1, std::string(10, 'p')))),
       Fault::kMessageFrames, 1},
      {"a message a byte a frame on one stream, whole messages in KiB frames on another",
       Then(Then(Then(start, Client(call + call_3 + Http2Frame(kData, 0, 3, GrpcMessagePrefix(1 << 20)))),
                 Client(Http2Frame(kData, 0, 3, "d") + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1020) + std::string(1020, 'k')),
                        MessageFramesPassing(5, 1) - 1)),
            Client(Http2Frame(kData, 0, 3, "d"))),
       Fault::kMessageFrames, 2},
      {"a message in frames of a KiB, each followed by an unknown frame of 16000 bytes",
       Then(Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20) + std::string(1019, 'k')) + unknown)),
                 Times(Client(kib_on_1 + unknown), SpreadFramesPassing(1024, unknown.size()) - 1)),
            Then(Client(kib_on_1), Client(unknown))),
       Fault::kMessageSpread, 1},
      {"a message in frames of a KiB, each followed by DATA on a stream its client has reset",
       Then(Then(Then(start, Client(call + call_3 + Http2Frame(kRstStream, 0, 3, std::string(4, '\0')) +
                                    Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20) + std::string(1019, 'k')) + closed_data)),
                 Times(Client(kib_on_1 + closed_data), SpreadFramesPassing(1024, closed_data.size()) - 1)),
            Then(Client(kib_on_1), Client(closed_data))),
       Fault::kMessageSpread, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCounter counter;
    EXPECT_EQ(Feed(counter, c.steps), ClientBytes(c.steps) - c.steps.back().bytes.size());
    EXPECT_EQ(counter.fault(), c.fault) << StreamCounter::Describe(counter.fault());
    EXPECT_EQ(counter.opened(), c.opened);
    EXPECT_EQ(counter.Pass(reinterpret_cast<const uint8_t*>(call.data()), call.size(), [] { return true; }), 0u)
        << "went on after the fault";

    const std::vector<Step> shorter(c.steps.begin(), c.steps.end() - 1);
    StreamCounter short_one;
    EXPECT_EQ(Feed(short_one, shorter), ClientBytes(shorter));
    EXPECT_EQ(short_one.fault(), Fault::kNone) << StreamCounter::Describe(short_one.fault());
  }
}

// The messages a client sends in DATA frames are followed stream by stream, a message's prefix cut
// anywhere: a message made whole leaves nothing, so that messages each in a frame of their own, or
// in frames of a KiB and more, pass without end, however the bytes are cut into pieces; and a stream
// the client may no longer send on (ended by its END_STREAM, a RST_STREAM either way, gRPC's
// trailers, or never opened) leaves nothing, so that what comes on it after costs nothing.
TEST(StreamCounterTest, MessagesWhoseFramesAreWorthTheirBytesPass) {
  const std::vector<Step> start = Client(kPreface + Http2Frame(kSettings, 0, 0, ""));
  const std::string call = Http2Frame(kHeaders, kEndHeaders, 1, testing_support::GrpcCallHeaders("/a.B/C"));
  const std::string byte_on_1 = Http2Frame(kData, 0, 1, "d");
  const int64_t free_frames = StreamCounter::kMessageFramesFree;
  // Messages of 3000 bytes, one after the other, cut into frames of 1000: a frame ends one and
  // begins the next.
  std::string messages;
  for (int i = 0; i < 40; ++i) messages += GrpcMessagePrefix(2995) + std::string(2995, 'm');
  std::vector<Step> in_kib_frames = Then(start, Client(call));
  for (size_t at = 0; at < messages.size(); at += 1000) Append(in_kib_frames, Client(Http2Frame(kData, 0, 1, messages.substr(at, 1000))));
  const std::vector<Step> dribbled = Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20)))),
                                          Client(byte_on_1, free_frames - 1));
  // A client that interleaves calls: a message of 1 MiB in frames of 16 KiB, and between them 32
  // calls opened with their requests whole, the client's WINDOW_UPDATEs for their answers, PINGs,
  // and a SETTINGS.
  std::vector<Step> interleaved = Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix((1 << 20) - 5))));
  for (uint32_t i = 0; i < 64; ++i) {
    Append(interleaved, Client(Http2Frame(kData, 0, 1, std::string(16 * 1024, 'm'))));
    const uint32_t stream = 3 + 2 * (i % 32) + (i < 32 ? 0 : 64);
    Append(interleaved, Client(Http2Frame(kHeaders, kEndHeaders, stream, testing_support::GrpcCallHeaders("/a.B/C")) +
                               Http2Frame(kData, kEndStream, stream, GrpcMessagePrefix(10) + std::string(10, 'r')) +
                               Http2Frame(kWindowUpdate, 0, 0, std::string("\0\0\x40\0", 4)) +
                               Http2Frame(kWindowUpdate, 0, stream, std::string("\0\0\x40\0", 4)) +
                               (i % 8 == 0 ? Http2Frame(kPing, 0, 0, std::string(8, 'p')) : "") +
                               (i == 40 ? Http2Frame(kSettings, 0, 0, std::string("\0\x04\0\x10\0\0", 6)) : "")));
    if (i % 8 == 0) Append(interleaved, Grpc(Http2Frame(kPing, kAck, 0, std::string(8, 'p'))));
    if (i == 40) Append(interleaved, Grpc(Http2Frame(kSettings, kAck, 0, "")));
  }
  // Requests of the sizes a proxy may cut finely, each whole in its DATA frames.
  std::vector<Step> finely_cut = Then(start, Client(call));
  uint32_t next_stream = 3;
  for (const size_t size : {200, 1000, 4000}) {
    for (const size_t frame : {10, 100, 200}) {
      const std::string message = GrpcMessagePrefix(static_cast<uint32_t>(size - 5)) + std::string(size - 5, 'r');
      std::string frames = Http2Frame(kHeaders, kEndHeaders, next_stream, testing_support::GrpcCallHeaders("/a.B/C"));
      for (size_t at = 0; at < message.size(); at += frame) {
        frames += Http2Frame(kData, at + frame >= message.size() ? kEndStream : 0, next_stream, message.substr(at, frame));
      }
      Append(finely_cut, Client(frames));
      next_stream += 2;
    }
  }
  const std::string unknown = Http2Frame(0xf0, 0, 0, std::string(16000, 'u'));
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"small messages each in a frame", Then(Then(start, Client(call)), Client(Http2Frame(kData, 0, 1, GrpcMessagePrefix(5) + "small"), 2000))},
      {"empty messages each in a frame", Then(Then(start, Client(call)), Client(Http2Frame(kData, 0, 1, GrpcMessagePrefix(0)), 2000))},
      {"messages cut into frames of 1000 bytes", in_kib_frames},
      {"a message's prefix in frames of its own, then its bytes a KiB a frame",
       Then(Then(Then(start, Client(call)), Client(Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20).substr(0, 2)) +
                                                   Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20).substr(2)))),
            Client(Http2Frame(kData, 0, 1, std::string(1024, 'k')), 300))},
      {"a message a byte a frame to one short of its bound, then a KiB a frame",
       Then(Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20)))), Client(byte_on_1, free_frames - 2)),
            Client(Http2Frame(kData, 0, 1, std::string(1024, 'k')), 300))},
      {"a message a byte a frame, the stream then reset by its client", Then(Then(dribbled, Client(Http2Frame(kRstStream, 0, 1, std::string(4, '\0')))), Client(byte_on_1, 100))},
      {"a message a byte a frame, the stream then ended by its client", Then(Then(dribbled, Client(Http2Frame(kData, kEndStream, 1, "d"))), Client(byte_on_1, 100))},
      {"a message a byte a frame, the stream then ended by its client's trailers",
       Then(Then(dribbled, Client(Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"))), Client(byte_on_1, 100))},
      {"a message a byte a frame, the stream then reset by gRPC", Then(Then(dribbled, Grpc(Http2Frame(kRstStream, 0, 1, std::string(4, '\0')))), Client(byte_on_1, 100))},
      {"a message a byte a frame, the call then ended by gRPC's trailers",
       Then(Then(dribbled, Grpc(Http2Frame(kHeaders, kEndHeaders, 1, "h") + Http2Frame(kData, 0, 1, GrpcMessagePrefix(0)) +
                                Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"))),
            Client(byte_on_1, 100))},
      {"a byte a frame on a stream opened without a request",
       Then(Then(start, Client(Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "x"))), Client(byte_on_1, 100))},
      {"a byte a frame on a stream never opened", Then(start, Client(Http2Frame(kData, 0, 3, "d"), 100))},
      {"requests of 200 to 4000 bytes in frames of 10 to 200 bytes", finely_cut},
      {"a message in frames of 16 KiB, other calls opened and answered between them", interleaved},
      {"unknown frames between whole messages",
       Then(Then(start, Client(call)), Client(Http2Frame(kData, 0, 1, GrpcMessagePrefix(5) + "small") + unknown + unknown, 200))},
      {"a message in frames of a KiB, each followed by an unknown frame of a KiB",
       Then(Then(start, Client(call + Http2Frame(kData, 0, 1, GrpcMessagePrefix(1 << 20)))),
            Client(Http2Frame(kData, 0, 1, std::string(1024, 'k')) + Http2Frame(0xf0, 0, 0, std::string(1015, 'u')), 300))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCounter whole;
    EXPECT_EQ(Feed(whole, c.steps), ClientBytes(c.steps));
    EXPECT_EQ(whole.fault(), StreamCounter::Fault::kNone) << StreamCounter::Describe(whole.fault());
    std::vector<Step> bytewise;
    for (const Step& step : c.steps) {
      for (char byte : step.bytes) bytewise.push_back({step.from_grpc, std::string(1, byte)});
    }
    StreamCounter cut;
    EXPECT_EQ(Feed(cut, bytewise), ClientBytes(c.steps));
    EXPECT_EQ(cut.fault(), StreamCounter::Fault::kNone) << StreamCounter::Describe(cut.fault());
  }
}

// A call is open on the wire from its HEADERS until gRPC's END_STREAM or RST_STREAM, or the
// client's RST_STREAM, ends its stream, whether or not the host ever saw it; gRPC's end counts it
// answered, once, unless its client reset it first. It is requested once its client has sent a
// whole message or ended its side. A HEADERS on a stream gRPC has ended opens nothing again.
TEST(StreamCounterTest, CallsAreOpenUntilTheirStreamEndsOnTheWire) {
  const std::string reset = std::string("\0\0\0\x08", 4);
  auto headers = [](uint32_t stream, uint8_t flags = kEndHeaders) {
    return Http2Frame(kHeaders, flags, stream, testing_support::GrpcCallHeaders("/a.B/C"));
  };
  const std::string two = kPreface + headers(1) + headers(3);
  const struct {
    const char* name;
    std::vector<Step> steps;
    int64_t open, requested, answered;
  } cases[] = {
      {"opened", Client(two), 2, 0, 0},
      {"one with its request whole", Client(two + Http2Frame(kData, 0, 3, GrpcMessagePrefix(1) + "r")), 2, 1, 0},
      {"one with the end of its side", Client(kPreface + headers(1) + headers(3, kEndHeaders | kEndStream)), 2, 1, 0},
      {"one with half its request, then ended by its client",
       Client(kPreface + headers(1) + Http2Frame(kData, 0, 1, GrpcMessagePrefix(2) + "r") + Http2Frame(kData, kEndStream, 1, "r")),
       1, 1, 0},
      {"one answered by gRPC", Then(Client(two), Grpc(Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"))), 1, 0, 1},
      {"one requested, answered by gRPC and reset by it",
       Then(Client(two + Http2Frame(kData, kEndStream, 1, GrpcMessagePrefix(0))),
            Grpc(Http2Frame(kHeaders, kEndHeaders, 1, "h") + Http2Frame(kData, 0, 1, GrpcMessagePrefix(0)) +
                 Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t") + Http2Frame(kRstStream, 0, 1, reset))),
       1, 0, 1},
      {"one reset by gRPC", Then(Client(two), Grpc(Http2Frame(kRstStream, 0, 3, reset))), 1, 0, 1},
      {"one reset by its client", Client(two + Http2Frame(kRstStream, 0, 1, reset)), 1, 0, 0},
      {"one reset by its client, then by gRPC",
       Then(Client(two + Http2Frame(kRstStream, 0, 1, reset)), Grpc(Http2Frame(kRstStream, 0, 1, reset))), 1, 0, 0},
      {"one ended, its stream's HEADERS again",
       Then(Then(Client(two), Grpc(Http2Frame(kRstStream, 0, 3, reset))), Client(headers(3))), 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCounter counter;
    EXPECT_EQ(Feed(counter, c.steps), ClientBytes(c.steps));
    EXPECT_EQ(counter.open(), c.open);
    EXPECT_EQ(counter.requested(), c.requested);
    EXPECT_EQ(counter.answered(), c.answered);
  }
}

// What gRPC's own clients send, call after call on one connection, passes whole: the preface and
// SETTINGS, the connection's window opened, calls whose headers go on in a CONTINUATION, requests,
// trailers, cancels, ACKs of gRPC's PINGs and SETTINGS, keepalive PINGs, a SETTINGS of a grown
// window now and then, WINDOW_UPDATEs for the data taken, and a GOAWAY at the end. Streams that go
// down (an odd one at or below the last opened) open nothing.
TEST(StreamCounterTest, WhatGrpcClientsSendPassesWhole) {
  const std::string block = testing_support::GrpcCallHeaders("/robot_data_sync.DataSyncService/GetHardwareInfo");
  const std::string window = std::string("\0\x01\0\0", 4);
  std::vector<Step> steps = Then(Client(kPreface + Http2Frame(kSettings, 0, 0, std::string("\0\x02\0\0\0\0", 6)) +
                                        Http2Frame(kWindowUpdate, 0, 0, window)),
                                 Grpc(Http2Frame(kSettings, 0, 0, "") + Http2Frame(kSettings, kAck, 0, "")));
  Append(steps, Client(Http2Frame(kSettings, kAck, 0, "")));
  constexpr int kCalls = 3000;
  for (uint32_t stream = 1; stream < 2 * kCalls; stream += 2) {
    Append(steps, Client(Http2Frame(kHeaders, 0, stream, block.substr(0, 30)) +
                               Http2Frame(kContinuation, kEndHeaders, stream, block.substr(30)) +
                               Http2Frame(kData, kEndStream, stream, std::string(5, '\0'))));
    // gRPC's answer, with a PING of its own now and then, which the client acknowledges.
    Append(steps, Grpc(Http2Frame(kHeaders, kEndHeaders, stream, "h") + Http2Frame(kData, 0, stream, "reply") +
                             Http2Frame(kData, 0, stream, "more") + Http2Frame(kHeaders, kEndHeaders | kEndStream, stream, "t") +
                             (stream % 7 == 1 ? Http2Frame(kPing, 0, 0, std::string(8, 'g')) : "")));
    std::string client = Http2Frame(kWindowUpdate, 0, stream, window) + Http2Frame(kWindowUpdate, 0, 0, window);
    if (stream % 7 == 1) client += Http2Frame(kPing, kAck, 0, std::string(8, 'g'));
    if (stream % 5 == 0) client += Http2Frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4));
    if (stream % 11 == 0) client += Http2Frame(kHeaders, kEndHeaders | kEndStream, stream - 2, "late trailers");
    Append(steps, Client(client));
    if (stream % 13 == 1) {
      Append(steps, Client(Http2Frame(kPing, 0, 0, std::string(8, 'k'))));  // keepalive
      Append(steps, Grpc(Http2Frame(kPing, kAck, 0, std::string(8, 'k'))));
    }
    if (stream % 101 == 1) {
      Append(steps, Client(Http2Frame(kSettings, 0, 0, std::string("\0\x04\0\x10\0\0", 6))));
      Append(steps, Grpc(Http2Frame(kSettings, kAck, 0, "")));
    }
  }
  Append(steps, Client(Http2Frame(kGoAway, 0, 0, std::string(8, '\0'))));
  StreamCounter counter;
  EXPECT_EQ(Feed(counter, steps), ClientBytes(steps));
  EXPECT_EQ(counter.fault(), StreamCounter::Fault::kNone) << StreamCounter::Describe(counter.fault());
  EXPECT_EQ(counter.opened(), kCalls);
}

// The share rule, case by case: (handlers, open on the connection, open everywhere, other busy
// connections).
TEST(RoomForCallTest, ASharePerConnectionAndTheLastHandlerForOneWithNone) {
  struct Case {
    int64_t handlers, open, open_everywhere, others_busy;
    CallRoom room;
  };
  const Case cases[] = {
      {0, 1000, 1000, 9, CallRoom::kOpens},       // no bound
      {8, 0, 0, 0, CallRoom::kOpens},
      {8, 3, 3, 0, CallRoom::kOpens},             // alone: 8 / 2
      {8, 4, 4, 0, CallRoom::kAtShare},
      {8, 1, 6, 1, CallRoom::kOpens},             // beside one busy: 8 / 3
      {8, 2, 6, 1, CallRoom::kAtShare},
      {8, 1, 7, 2, CallRoom::kLastHandler},       // beside two: 8 / 4, but one free is the last
      {8, 0, 7, 2, CallRoom::kOpens},             // which a connection with none open may take
      {8, 0, 8, 3, CallRoom::kOpens},             // even with none free: the host refuses it
      {2, 0, 1, 100, CallRoom::kOpens},           // a share is at least one
      {2, 1, 1, 100, CallRoom::kAtShare},
      {64, 31, 31, 0, CallRoom::kOpens},
      {64, 32, 32, 0, CallRoom::kAtShare},
      {64, 20, 62, 1, CallRoom::kOpens},          // 64 / 3 = 21
      {64, 20, 63, 1, CallRoom::kLastHandler},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoomForCall(c.handlers, c.open, c.open_everywhere, c.others_busy), c.room)
        << c.handlers << " handlers, " << c.open << " open here, " << c.open_everywhere << " everywhere, " << c.others_busy
        << " other connections busy";
  }
}

}  // namespace
}  // namespace rpc
