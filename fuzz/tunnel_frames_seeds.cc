// The seed inputs of the tunnel frames fuzzer: one frame sequence for each way a carried call can
// go (each revision, each kind of method, refusals, protocol faults, cancels, deadlines, window
// use), written with the frame messages so that they stay readable.

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/client_frames.h"
#include "revtunnel/v1/tunnel.pb.h"
#include "rpctest/echo.pb.h"

namespace fuzzing {

using revtunnel::v1::ClientToServer;

std::string EncodeInput(uint8_t options, const std::vector<ClientToServer>& frames);

namespace {

using fakes::frames::Cancel;
using fakes::frames::Envelope;
using fakes::frames::HalfClose;
using fakes::frames::More;
using fakes::frames::WindowUpdate;

constexpr uint8_t kNegotiate = 1;
constexpr uint8_t kNoFlowControl = 2;
constexpr uint8_t kSettle = 4;
constexpr uint8_t kReopen = 8;
constexpr uint8_t kFewTasks = 16;

ClientToServer NewStream(int64_t id, const std::string& method, int revision = 1,
                         uint32_t window = 65536, const std::string& timeout = "") {
  rpc::Metadata headers{{"x-echo", {"seed"}}};
  if (!timeout.empty()) headers["grpc-timeout"] = {timeout};
  return fakes::frames::NewStream(id, method, revision, window, headers);
}

std::string Request(const std::string& text, size_t payload = 0, int repeat = 0, int64_t sleep_ms = 0,
                    bool fail = false, bool throws = false) {
  rpctest::EchoRequest request;
  request.set_text(text);
  request.set_payload(std::string(payload, 'p'));
  request.set_repeat(repeat);
  request.set_sleep_ms(sleep_ms);
  request.set_fail(fail);
  request.set_throw_(throws);
  return request.SerializeAsString();
}

// A whole message: the envelope with the first `first` bytes, then chunks of at most `chunk`.
std::vector<ClientToServer> Message(int64_t id, const std::string& bytes, size_t first, size_t chunk) {
  std::vector<ClientToServer> frames{Envelope(id, static_cast<uint32_t>(bytes.size()), bytes.substr(0, first))};
  for (size_t at = std::min(first, bytes.size()); at < bytes.size(); at += chunk) {
    frames.push_back(More(id, bytes.substr(at, chunk)));
  }
  return frames;
}

ClientToServer Empty(int64_t id) {
  ClientToServer frame;
  frame.set_stream_id(id);
  return frame;
}

// Concatenates frames and frame lists.
struct Frames {
  std::vector<ClientToServer> list;
  Frames& operator<<(const ClientToServer& frame) {
    list.push_back(frame);
    return *this;
  }
  Frames& operator<<(const std::vector<ClientToServer>& frames) {
    list.insert(list.end(), frames.begin(), frames.end());
    return *this;
  }
};

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  auto add = [&](uint8_t options, Frames frames) { seeds.push_back(EncodeInput(options, frames.list)); };

  for (int revision : {0, 1}) {
    // Unary calls: whole, chunked, empty, failing, throwing, sleeping, without request.
    add(kNegotiate, Frames() << NewStream(1, "/rpctest.Echo/Unary", revision) << Message(1, Request("a"), 100, 100)
                             << HalfClose(1));
    add(kNegotiate, Frames() << NewStream(2, "rpctest.Echo/Unary", revision) << Message(2, Request("b", 40000), 3, 16384)
                             << HalfClose(2));
    add(0, Frames() << NewStream(3, "/rpctest.Echo/Unary", revision) << Message(3, "", 0, 1) << HalfClose(3));
    add(kNegotiate, Frames() << NewStream(4, "/rpctest.Echo/Unary", revision)
                             << Message(4, Request("f", 0, 0, 0, true), 64, 64) << HalfClose(4)
                             << NewStream(5, "/rpctest.Echo/Unary", revision)
                             << Message(5, Request("t", 0, 0, 0, false, true), 64, 64) << HalfClose(5));
    add(kNegotiate, Frames() << NewStream(6, "/rpctest.Echo/Unary", revision) << HalfClose(6));
    add(kNegotiate, Frames() << NewStream(7, "/rpctest.Echo/Unary", revision, 65536, "1m")
                             << Message(7, Request("late", 0, 0, 3), 64, 64) << HalfClose(7));
    // A second request on a unary call.
    add(kNegotiate, Frames() << NewStream(8, "/rpctest.Echo/Unary", revision) << Message(8, Request("x"), 64, 64)
                             << Message(8, Request("y"), 64, 64) << HalfClose(8));
    // Streams: bidi with several chunked messages, server streaming, client streaming.
    add(kNegotiate, Frames() << NewStream(10, "/rpctest.Echo/Bidi", revision) << Message(10, Request("m1", 20000, 2), 10, 8000)
                             << WindowUpdate(10, 30000) << Message(10, Request("m2"), 64, 64) << HalfClose(10));
    add(kNegotiate, Frames() << NewStream(11, "/rpctest.Echo/ServerStream", revision, 0)
                             << Message(11, Request("s", 0, 3), 64, 64) << HalfClose(11) << WindowUpdate(11, 5)
                             << WindowUpdate(11, 0) << WindowUpdate(11, 100000));
    add(kNegotiate, Frames() << NewStream(12, "/rpctest.Echo/ClientStream", revision) << Message(12, Request("c1"), 64, 64)
                             << Message(12, Request("c2"), 1, 1) << HalfClose(12) << Message(12, Request("late"), 64, 64));
    // Cancels: before any request, during a stream, twice.
    add(kNegotiate, Frames() << NewStream(13, "/rpctest.Echo/Bidi", revision) << Message(13, Request("z", 0, 0, 3), 64, 64)
                             << Cancel(13) << Cancel(13) << Message(13, Request("after"), 64, 64));
    // Frame faults on an open call.
    add(kNegotiate, Frames() << NewStream(20, "/rpctest.Echo/Bidi", revision) << Envelope(20, 10, "abc")
                             << Envelope(20, 1, ""));
    add(kNegotiate, Frames() << NewStream(21, "/rpctest.Echo/Bidi", revision) << Envelope(21, 2, "a") << More(21, "bc"));
    add(kNegotiate, Frames() << NewStream(22, "/rpctest.Echo/Bidi", revision) << Envelope(22, 1, "ab"));
    add(kNegotiate, Frames() << NewStream(23, "/rpctest.Echo/Bidi", revision) << More(23, "x"));
    add(kNegotiate, Frames() << NewStream(24, "/rpctest.Echo/Bidi", revision) << Empty(24));
    // An id used again after its call finished.
    add(kNegotiate, Frames() << NewStream(30, "/rpctest.Echo/Unary", revision) << Message(30, Request("1"), 64, 64)
                             << HalfClose(30) << NewStream(30, "/rpctest.Echo/Unary", revision)
                             << Message(30, Request("2"), 64, 64) << HalfClose(30));
    // An id used again at once after its call was cancelled in the middle of its replies, twice;
    // the gateway waits for every close_stream.
    add(kNegotiate | kSettle,
        Frames() << NewStream(31, "/rpctest.Echo/Bidi", revision)
                 << Message(31, Request("old", 20000, 3), 64, 8000) << Cancel(31)
                 << NewStream(31, "/rpctest.Echo/Bidi", revision)
                 << Message(31, Request("new"), 64, 64) << Cancel(31)
                 << NewStream(31, "/rpctest.Echo/Unary", revision)
                 << Message(31, Request("last"), 64, 64) << HalfClose(31)
                 << NewStream(32, "/rpctest.Echo/Bidi", revision));
    // Refusals on an id whose call was just cancelled, and on one whose call is open (a revision
    // that is refused before the id is looked at).
    add(kNegotiate | kSettle,
        Frames() << NewStream(33, "/rpctest.Echo/Bidi", revision)
                 << Message(33, Request("a", 0, 2), 64, 64) << Cancel(33)
                 << NewStream(33, "/rpctest.Echo/Nope", revision)
                 << NewStream(34, "/rpctest.Echo/Bidi", revision)
                 << NewStream(34, "/rpctest.Echo/Bidi", 5)
                 << Message(34, Request("b"), 64, 64) << HalfClose(34));
    // Frames on ids with no call open, refused or never opened, next to an open call: they reach
    // no call. Calls on other ids follow, which keep the tunnel busy while the open call would
    // show what reached it.
    {
      Frames frames;
      frames << NewStream(36, "/rpctest.Echo/Nope", revision) << NewStream(37, "/rpctest.Echo/Bidi", revision)
             << Message(37, Request("open"), 64, 64);
      for (int64_t id : {36, 38}) {
        frames << Message(id, Request("stray"), 64, 64) << WindowUpdate(id, 100000) << HalfClose(id) << Cancel(id);
      }
      frames << Message(37, Request("still open"), 64, 64);
      for (int64_t id = 120; id < 136; ++id) {
        frames << NewStream(id, "/rpctest.Echo/Unary", revision) << Message(id, Request("later"), 64, 64)
               << HalfClose(id);
      }
      add(kNegotiate | kSettle, frames);
    }
    // The gateway opens the id again the moment it reads its close_stream, whichever way the call
    // there ended: its handler returned, its read found a second request to a unary method, an
    // envelope before the message under way was whole, or more data than announced; a cancel, its
    // deadline, a frame of no kind, a refusal.
    const std::vector<Frames> endings = {
        Frames() << NewStream(90, "/rpctest.Echo/Unary", revision) << Message(90, Request("h"), 64, 64)
                 << HalfClose(90),
        Frames() << NewStream(90, "/rpctest.Echo/Unary", revision) << Message(90, Request("1"), 64, 64)
                 << Message(90, Request("2"), 64, 64),
        Frames() << NewStream(90, "/rpctest.Echo/Bidi", revision) << Envelope(90, 10, "abc") << Envelope(90, 1, ""),
        Frames() << NewStream(90, "/rpctest.Echo/Bidi", revision) << Envelope(90, 2, "a") << More(90, "bc"),
        Frames() << NewStream(90, "/rpctest.Echo/Bidi", revision) << Cancel(90),
        Frames() << NewStream(90, "/rpctest.Echo/Bidi", revision, 65536, "1m"),
        Frames() << NewStream(90, "/rpctest.Echo/Bidi", revision) << Empty(90),
        Frames() << NewStream(90, "/rpctest.Echo/Nope", revision),
    };
    for (const Frames& ending : endings) add(kNegotiate | kReopen, ending);
  }
  // ... and a window overrun while the handler sleeps.
  add(kNegotiate | kReopen, Frames() << NewStream(91, "/rpctest.Echo/Bidi") << Message(91, Request("busy", 0, 0, 3), 64, 64)
                                     << Message(91, std::string(65536, 'w'), 16384, 16384) << Message(91, "!", 1, 1));

  // Refusals, and a duplicate id that ends the tunnel.
  add(kNegotiate, Frames() << NewStream(40, "/rpctest.Echo/Unary", 2) << NewStream(41, "rpctest.Echo")
                           << NewStream(42, "") << NewStream(43, "/rpctest.Echo/unary") << NewStream(44, "a/b/c")
                           << NewStream(45, "/rpctest.Echo/Unimplemented") << Message(45, Request("u"), 64, 64)
                           << HalfClose(45) << WindowUpdate(99, 10) << HalfClose(99));
  add(kNegotiate, Frames() << NewStream(50, "/rpctest.Echo/Bidi") << NewStream(50, "/rpctest.Echo/Bidi")
                           << Message(50, Request("after the end"), 64, 64));
  // Payload beyond the window while the handler sleeps.
  add(kNegotiate, Frames() << NewStream(60, "/rpctest.Echo/Bidi") << Message(60, Request("busy", 0, 0, 3), 64, 64)
                           << Message(60, std::string(65536, 'w'), 16384, 16384) << Message(60, "!", 1, 1));
  // Deadlines: past, malformed, and far beyond the clock's range.
  add(kNegotiate, Frames() << NewStream(70, "/rpctest.Echo/Unary", 1, 65536, "-5S") << Message(70, Request("p"), 64, 64)
                           << HalfClose(70) << NewStream(71, "/rpctest.Echo/Bidi", 1, 65536, "99999999999H")
                           << NewStream(72, "/rpctest.Echo/Bidi", 0, 65536, "10x") << HalfClose(71) << HalfClose(72));
  // Flow control offered off, calls of both revisions still served.
  add(kNegotiate | kNoFlowControl, Frames() << NewStream(80, "/rpctest.Echo/Bidi", 1) << NewStream(81, "/rpctest.Echo/Bidi", 0)
                                            << Message(80, Request("r1", 0, 2), 64, 64) << Message(81, Request("r0", 0, 2), 64, 64)
                                            << HalfClose(81) << HalfClose(80));
  // Many calls at once, interleaved.
  {
    Frames frames;
    for (int64_t id = 100; id < 116; ++id) frames << NewStream(id, "/rpctest.Echo/Bidi", static_cast<int>(id % 2));
    for (int64_t id = 100; id < 116; ++id) frames << Message(id, Request("i", 100, 1), 10, 50);
    for (int64_t id = 100; id < 116; id += 3) frames << Cancel(id);
    for (int64_t id = 100; id < 116; ++id) frames << HalfClose(id);
    add(kNegotiate, frames);
    add(kNegotiate | kSettle, frames);
    add(kNegotiate | kSettle | kFewTasks, frames);
  }
  // Calls beyond the tasks the tunnel's calls may hold: the third of three open calls is refused,
  // and once the first has ended a call is served again; a reactive gateway opens the refused id
  // again at once.
  for (uint8_t reopen : {uint8_t{0}, kReopen}) {
    add(kNegotiate | kSettle | kFewTasks | reopen,
        Frames() << NewStream(140, "/rpctest.Echo/Bidi") << NewStream(141, "/rpctest.Echo/Bidi")
                 << NewStream(142, "/rpctest.Echo/Unary") << Message(142, Request("refused"), 64, 64)
                 << HalfClose(142) << HalfClose(140) << NewStream(143, "/rpctest.Echo/Unary")
                 << Message(143, Request("served"), 64, 64) << HalfClose(143) << HalfClose(141));
  }
  return seeds;
}

}  // namespace fuzzing
