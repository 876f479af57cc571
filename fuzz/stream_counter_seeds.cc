// The seed inputs of the stream counter fuzzer: what gRPC's clients send and gRPC answers (the
// preface, SETTINGS and their ACKs, calls opened by HEADERS on streams 1, 3, 5, ..., whole, without
// a request, or cancelled at once, headers continued in CONTINUATION, trailers, PINGs both ways,
// WINDOW_UPDATEs, GOAWAY), streams that break the rules (HEADERS on even streams and on stream 0,
// streams that go down or carry the reserved bit, PUSH_PROMISE), header blocks continued, broken,
// continued past their bound and left without end, every flood of the relay's bounds (PINGs and
// SETTINGS unanswered and answered, RST_STREAM, PRIORITY, WINDOW_UPDATE with and without DATA from
// gRPC, empty frames), messages (small ones each in a frame, cut into frames across their prefix and
// their ends, padded, a padded one cut after its header, requests cut into frames of 10 to 200
// bytes, one interleaved with other calls) and a message a byte a frame past its bound, a frame
// short of it, and ended by either side before it goes on, messages spaced out by unknown frames,
// by DATA on a stream with no call and by padding past their bound and short of it, a frame of the
// greatest length, a stream cut inside a header: each fed whole, a byte at a time, in pieces some of which are refused, in pieces that cut frame headers
// and are refused, and with gRPC's side interleaved frame by frame.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/stream_counter.h"
#include "support/raw_http2_client.h"

namespace fuzzing {

namespace {

using testing_support::GrpcMessagePrefix;
using testing_support::Http2Frame;

using namespace testing_support::http2;

const std::string kCallHeaders = testing_support::GrpcCallHeaders("/robot_data_sync.DataSyncService/GetHardwareInfo");
const std::string kEmptyMessage = GrpcMessagePrefix(0);

// A gRPC message of `bytes`, uncompressed.
std::string Message(const std::string& bytes) { return GrpcMessagePrefix(static_cast<uint32_t>(bytes.size())) + bytes; }
const std::string kOpening = kPreface + Http2Frame(kSettings, 0, 0, "");
const std::string kPing8(8, 'p');

// The input: each side's length and bytes, then the schedule.
std::string Input(const std::string& client, const std::string& grpc, const std::string& schedule) {
  std::string input;
  for (const std::string* side : {&client, &grpc}) {
    input.push_back(static_cast<char>(side->size() & 0xff));
    input.push_back(static_cast<char>(side->size() >> 8));
    input += *side;
  }
  return input + schedule;
}

std::string Times(int n, const std::string& bytes) {
  std::string all;
  for (int i = 0; i < n; ++i) all += bytes;
  return all;
}

// A schedule byte: a piece of `size` (1 to 64) of gRPC's side or the client's, refused or not.
char Piece(size_t size, bool grpc = false, bool refused = false) {
  return static_cast<char>((size - 1) | (grpc ? 0x40 : 0) | (refused ? 0x80 : 0));
}

// How many DATA frames of one message pass when the first carries `first` bytes of it and each
// after it `each` (StreamCounter's bound on a message's frames).
int64_t MessageFramesPassing(int64_t first, int64_t each) {
  int64_t frames = 1;
  for (int64_t bytes = first; frames + 1 <= rpc::StreamCounter::kMessageFramesFree +
                                                bytes / rpc::StreamCounter::kMessageBytesPerFrame;
       bytes += each) {
    frames++;
  }
  return frames;
}

// gRPC's first frames: its SETTINGS, the ACK of the client's, its connection window.
const std::string kServerOpening = Http2Frame(kSettings, 0, 0, std::string("\0\x04\0\x3f\xff\xff", 6)) +
                                   Http2Frame(kSettings, kAck, 0, "") +
                                   Http2Frame(kWindowUpdate, 0, 0, std::string("\0\x3f\0\0", 4));

}  // namespace

std::vector<std::string> Seeds() {
  using rpc::StreamCounter;
  struct Conversation {
    std::string client;
    std::string grpc;
  };
  std::vector<Conversation> conversations;
  std::string whole = kOpening, request_less = kOpening, cancelled = kOpening, answers = kServerOpening;
  for (uint32_t stream = 1; stream <= 9; stream += 2) {
    whole += Http2Frame(kHeaders, kEndHeaders, stream, kCallHeaders) + Http2Frame(kData, kEndStream, stream, kEmptyMessage);
    request_less += Http2Frame(kHeaders, kEndHeaders, stream, kCallHeaders);
    cancelled += Http2Frame(kHeaders, kEndHeaders, stream, kCallHeaders) +
                 Http2Frame(kRstStream, 0, stream, std::string("\0\0\0\x8", 4));
    answers += Http2Frame(kHeaders, kEndHeaders, stream, "h") + Http2Frame(kData, 0, stream, kEmptyMessage) +
               Http2Frame(kHeaders, kEndHeaders | kEndStream, stream, "t");
  }
  conversations.push_back({whole, answers});
  conversations.push_back({request_less, kServerOpening});
  conversations.push_back({cancelled, kServerOpening});
  // What gRPC's own client sends besides: an ACK of gRPC's SETTINGS, a window, a keepalive PING, an
  // ACK of gRPC's PING, a call whose headers go on in CONTINUATION, trailers on an open stream, then
  // its end.
  conversations.push_back(
      {kOpening + Http2Frame(kSettings, kAck, 0, "") + Http2Frame(kWindowUpdate, 0, 0, std::string("\0\x0f\0\x01", 4)) +
           Http2Frame(kPing, 0, 0, kPing8) + Http2Frame(kPing, kAck, 0, std::string(8, 'g')) +
           Http2Frame(kHeaders, 0, 1, kCallHeaders.substr(0, 20)) +
           Http2Frame(kContinuation, kEndHeaders, 1, kCallHeaders.substr(20)) +
           Http2Frame(kData, 0x8, 1, std::string("\x02") + Http2Frame(kHeaders, kEndHeaders, 7, "") + "pd") +
           Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "trailers") +
           Http2Frame(kHeaders, 0x24, 3, std::string(5, '\0') + kCallHeaders) + Http2Frame(kGoAway, 0, 0, std::string(8, '\0')),
       kServerOpening + Http2Frame(kPing, 0, 0, std::string(8, 'g')) + Http2Frame(kPing, kAck, 0, kPing8) +
           Http2Frame(kHeaders, kEndHeaders, 1, "h") + Http2Frame(kData, 0, 1, "reply")});
  // Streams against the rules: one even, then calls; stream 0; streams that go down, one with the
  // reserved bit set (the same stream); a PUSH_PROMISE; a frame of the greatest length cut short.
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders, 1, "x") +
                               Http2Frame(kHeaders, kEndHeaders, 0x7ffffffe, "x") + Http2Frame(kHeaders, kEndHeaders, 3, "x") +
                               Http2Frame(kHeaders, kEndHeaders, 5, "x"),
                           kServerOpening});
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders, 0, "x") + Http2Frame(kHeaders, kEndHeaders, 1, "x"),
                           kServerOpening});
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders, 5, "x") + Http2Frame(kHeaders, kEndHeaders, 3, "x") +
                               Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "x") +
                               Http2Frame(kHeaders, kEndHeaders, 0x80000005u, "x") + Http2Frame(kHeaders, kEndHeaders, 7, "x") +
                               Http2Frame(kHeaders, kEndHeaders, 0x7fffffffu, "x") +
                               std::string("\xff\xff\xff\x01\x04\0\0\0\x01", 9) + "cut",
                           kServerOpening});
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders, 1, "x") +
                               Http2Frame(kPushPromise, kEndHeaders, 1, std::string("\0\0\0\x02x", 5)),
                           kServerOpening});
  // Header blocks: continued and ended; continued past the bound; a CONTINUATION that continues
  // nothing; a PING inside a block; a CONTINUATION of another stream; a block left without end.
  const std::string open_block = Http2Frame(kHeaders, 0, 1, kCallHeaders);
  const size_t third = (StreamCounter::kHeaderBlockBytes - 3 * 9) / 3;
  conversations.push_back({kOpening + open_block + Http2Frame(kContinuation, 0, 1, "c") +
                               Http2Frame(kContinuation, kEndHeaders, 1, "c") + Http2Frame(kHeaders, kEndHeaders, 3, "x"),
                           kServerOpening});
  conversations.push_back({kOpening + open_block + Times(3, Http2Frame(kContinuation, 0, 1, std::string(third, 'c'))) +
                               Http2Frame(kContinuation, kEndHeaders, 1, ""),
                           kServerOpening});
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders, 1, "x") + Http2Frame(kContinuation, kEndHeaders, 1, "c"),
                           kServerOpening});
  conversations.push_back({kOpening + open_block + Http2Frame(kPing, 0, 0, kPing8), kServerOpening});
  conversations.push_back({kOpening + open_block + Http2Frame(kContinuation, kEndHeaders, 3, "c"), kServerOpening});
  conversations.push_back({kOpening + open_block + Times(40, Http2Frame(kContinuation, 0, 1, std::string(60, 'c'))),
                           kServerOpening});
  // Floods past each bound, and the same answered or allowed.
  const std::string ping = Http2Frame(kPing, 0, 0, kPing8), ping_ack = Http2Frame(kPing, kAck, 0, kPing8);
  conversations.push_back({kOpening + Times(StreamCounter::kPingsUnanswered + 1, ping), kServerOpening});
  conversations.push_back({kOpening + Times(3 * StreamCounter::kPingsUnanswered, ping),
                           kServerOpening + Times(3 * StreamCounter::kPingsUnanswered, ping_ack)});
  const std::string settings = Http2Frame(kSettings, 0, 0, std::string("\0\x04\0\x01\0\0", 6));
  conversations.push_back({kOpening + Times(StreamCounter::kSettingsUnanswered + 1, settings), kServerOpening});
  conversations.push_back({kOpening + Times(3 * StreamCounter::kSettingsUnanswered, settings),
                           kServerOpening + Times(3 * StreamCounter::kSettingsUnanswered, Http2Frame(kSettings, kAck, 0, ""))});
  const std::string call = Http2Frame(kHeaders, kEndHeaders, 1, "x");
  conversations.push_back({kOpening + call + Times(StreamCounter::kResets.For(1, 0) + 1,
                                                   Http2Frame(kRstStream, 0, 2, std::string("\0\0\0\x8", 4))),
                           kServerOpening});
  conversations.push_back({kOpening + call + Times(StreamCounter::kPriorities.For(1, 0) + 1,
                                                   Http2Frame(kPriority, 0, 3, std::string("\0\0\0\x01\x10", 5))),
                           kServerOpening});
  const std::string window_update = Http2Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4));
  conversations.push_back({kOpening + call + Times(StreamCounter::kWindowUpdates.For(1, 0) + 1, window_update), kServerOpening});
  conversations.push_back({kOpening + call + Times(StreamCounter::kWindowUpdates.For(1, 8), window_update),
                           kServerOpening + Times(8, Http2Frame(kData, 0, 1, "d"))});
  const std::string empty_data = Http2Frame(kData, 0, 1, "");
  conversations.push_back({kOpening + call + Times(StreamCounter::kEmptyFramesInARow, empty_data) +
                               Http2Frame(kData, 0, 1, "d") + Times(StreamCounter::kEmptyFramesInARow + 1, empty_data),
                           kServerOpening});
  // Empty frames that end something (a stream, a block) are no run.
  conversations.push_back({kOpening + call + Times(20, Http2Frame(kData, kEndStream, 1, "")) +
                               Times(20, Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "")) + empty_data,
                           kServerOpening});
  conversations.push_back({kOpening + Http2Frame(kHeaders, 0, 1, "") +
                               Times(StreamCounter::kEmptyFramesInARow + 1, Http2Frame(kContinuation, 0, 1, "")),
                           kServerOpening});
  conversations.push_back({kOpening + Times(5, call) + Http2Frame(kHeaders, kEndHeaders, 11, "").substr(0, 5), kServerOpening});
  // Messages: small ones each in a frame, empty ones, messages cut into frames that end one and begin
  // the next, a prefix cut across frames, padded frames; then a message a byte a frame past its bound,
  // the same a frame short, a byte a frame in padded frames, and beside whole messages on another
  // stream.
  const std::string open_call = Http2Frame(kHeaders, kEndHeaders, 1, kCallHeaders);
  std::string messages;
  for (int i = 0; i < 6; ++i) messages += Message(std::string(1995, 'm'));
  std::string cut_messages;
  for (size_t at = 0; at < messages.size(); at += 700) cut_messages += Http2Frame(kData, 0, 1, messages.substr(at, 700));
  const std::string large = GrpcMessagePrefix(4 << 20);
  conversations.push_back({kOpening + open_call + Times(300, Http2Frame(kData, 0, 1, Message("small"))) +
                               Times(300, Http2Frame(kData, 0, 1, kEmptyMessage)) + cut_messages +
                               Http2Frame(kData, 0, 1, large.substr(0, 3)) + Http2Frame(kData, 0, 1, large.substr(3)) +
                               Times(20, Http2Frame(kData, 0x8, 1, std::string("\x03", 1) + std::string(1100, 'k') + "pad")) +
                               Http2Frame(kData, 0x8, 1, std::string("\xff", 1)) + Http2Frame(kData, kEndStream, 1, "e"),
                           kServerOpening});
  const std::string byte_on_1 = Http2Frame(kData, 0, 1, "d");
  const std::string dribble = kOpening + open_call + Http2Frame(kData, 0, 1, large) +
                              Times(MessageFramesPassing(5, 1) - 1, byte_on_1);
  conversations.push_back({dribble + byte_on_1, kServerOpening});
  conversations.push_back({dribble, kServerOpening});
  // Padded a byte a frame, past what may pass while it is in assembly.
  conversations.push_back(
      {kOpening + open_call + Http2Frame(kData, 0, 1, large) +
           Times(150, Http2Frame(kData, 0x8, 1, std::string("\xf0", 1) + "d" + std::string(0xf0, 'p'))),
       kServerOpening});
  conversations.push_back(
      {kOpening + open_call + Http2Frame(kHeaders, kEndHeaders, 3, kCallHeaders) + Http2Frame(kData, 0, 3, large) +
           Times(MessageFramesPassing(5, 1), Http2Frame(kData, 0, 3, "d") + Http2Frame(kData, 0, 1, Message(std::string(90, 'w')))),
       kServerOpening});
  // Requests cut into frames of 10 to 200 bytes, each on a call of its own.
  std::string finely_cut = kOpening;
  uint32_t next_stream = 1;
  for (const size_t size : {200, 4000}) {
    for (const size_t frame : {10, 100, 200}) {
      const std::string message = Message(std::string(size - 5, 'r'));
      finely_cut += Http2Frame(kHeaders, kEndHeaders, next_stream, kCallHeaders);
      for (size_t at = 0; at < message.size(); at += frame) {
        finely_cut += Http2Frame(kData, at + frame >= message.size() ? kEndStream : 0, next_stream, message.substr(at, frame));
      }
      next_stream += 2;
    }
  }
  conversations.push_back({finely_cut, kServerOpening});
  // A message in frames of a KiB spaced out by unknown frames of 16000 bytes, by DATA on a stream its
  // client has reset, past what may pass while it is in assembly and short of it; one in frames of
  // 4 KiB between which other calls open, send their requests and are answered.
  const std::string kib_on_1 = Http2Frame(kData, 0, 1, std::string(1024, 'k'));
  const std::string unknown = Http2Frame(0xf0, 0, 0, std::string(16000, 'u'));
  const std::string first_kib = Http2Frame(kData, 0, 1, large + std::string(1019, 'k'));
  conversations.push_back({kOpening + open_call + first_kib + unknown + Times(2, kib_on_1 + unknown), kServerOpening});
  conversations.push_back({kOpening + open_call + first_kib + unknown + kib_on_1 + unknown, kServerOpening});
  const std::string reset_3 = Http2Frame(kHeaders, kEndHeaders, 3, kCallHeaders) + Http2Frame(kRstStream, 0, 3, std::string("\0\0\0\x8", 4));
  const std::string closed_data = Http2Frame(kData, 0, 3, std::string(8000, 'c'));
  conversations.push_back({kOpening + open_call + reset_3 + first_kib + Times(5, closed_data + kib_on_1), kServerOpening});
  std::string interleaved_calls = kOpening + open_call + Http2Frame(kData, 0, 1, large);
  std::string interleaved_answers = kServerOpening;
  for (uint32_t stream = 3; stream <= 21; stream += 2) {
    interleaved_calls += Http2Frame(kData, 0, 1, std::string(4096, 'm')) + Http2Frame(kHeaders, kEndHeaders, stream, kCallHeaders) +
                         Http2Frame(kData, kEndStream, stream, Message("request")) +
                         Http2Frame(kWindowUpdate, 0, stream, std::string("\0\0\x10\0", 4));
    interleaved_answers += Http2Frame(kHeaders, kEndHeaders, stream, "h") + Http2Frame(kData, 0, stream, Message("reply")) +
                           Http2Frame(kHeaders, kEndHeaders | kEndStream, stream, "t");
  }
  conversations.push_back({interleaved_calls, interleaved_answers});
  // A padded DATA frame of a message, the stream ending with its header.
  conversations.push_back({kOpening + open_call + Http2Frame(kData, 0, 1, large) +
                               Http2Frame(kData, 0x8, 1, std::string("\x03", 1) + "dpad").substr(0, 9),
                           kServerOpening});
  // The same stream ended by its client's END_STREAM, trailers or RST_STREAM, then more of it.
  for (const std::string& end : {Http2Frame(kData, kEndStream, 1, "d"), Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"),
                                 Http2Frame(kRstStream, 0, 1, std::string("\0\0\0\x8", 4))}) {
    conversations.push_back({dribble + end + Times(30, byte_on_1), kServerOpening});
  }
  // A byte a frame on streams opened without a request, and never opened.
  conversations.push_back({kOpening + Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, kCallHeaders) + Times(30, byte_on_1) +
                               Times(30, Http2Frame(kData, 0, 3, "d")),
                           kServerOpening});

  const std::string bytewise(127, '\0');                      // the client's side a byte at a time
  const std::string refused = "\x88\x88\x08\x88\x10\x90\x3f";  // pieces of 9, 17 and 64, some refused
  // Headers cut across pieces, their openings refused: a byte at a time, then 5 and 4 at a time.
  const std::string refused_cut = std::string(40, '\x80') + std::string(30, '\x84') + std::string(30, '\x83');
  // The two sides frame by frame: the preface, the SETTINGS, gRPC's opening, then 17 bytes of the
  // client's (a PING) and 17 of gRPC's (its ACK) in turn.
  std::string interleaved = std::string(1, Piece(24)) + Piece(9) + Piece(kServerOpening.size(), true);
  for (int i = 0; i < 100; ++i) interleaved += std::string(1, Piece(17)) + Piece(17, true);
  std::vector<std::string> seeds;
  for (const Conversation& c : conversations) {
    seeds.push_back(Input(c.client, c.grpc, ""));
    seeds.push_back(Input(c.client, c.grpc, bytewise + "\x80\x80"));
    seeds.push_back(Input(c.client, c.grpc, refused + refused + refused));
    seeds.push_back(Input(c.client, c.grpc, refused_cut));
    seeds.push_back(Input(c.client, c.grpc, interleaved));
  }
  // The byte-a-frame stream ended halfway by gRPC's reset or its trailers: the client's side up to
  // there, gRPC's, then the rest of the client's.
  for (const std::string& ended : {Http2Frame(kRstStream, 0, 1, std::string("\0\0\0\x8", 4)),
                                   Http2Frame(kHeaders, kEndHeaders, 1, "h") + Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t")}) {
    const std::string grpc = kServerOpening + ended;
    std::string schedule;
    for (size_t fed = 0; fed < dribble.size(); fed += 64) schedule += Piece(std::min<size_t>(64, dribble.size() - fed));
    for (size_t fed = 0; fed < grpc.size(); fed += 64) schedule += Piece(std::min<size_t>(64, grpc.size() - fed), true);
    seeds.push_back(Input(dribble + Times(30, byte_on_1), grpc, schedule));
  }
  seeds.push_back(Input(kPreface.substr(0, 10), "", "\x81"));
  seeds.push_back(Input("", "", ""));
  return seeds;
}

}  // namespace fuzzing
