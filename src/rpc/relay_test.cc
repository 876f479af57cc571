#include "rpc/relay.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace rpc {
namespace {

std::string Frame(uint8_t type, uint32_t stream, const std::string& payload) {
  std::string frame;
  frame.push_back(static_cast<char>(payload.size() >> 16));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size()));
  frame.push_back(static_cast<char>(type));
  frame.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(stream >> shift));
  return frame + payload;
}

// The counter counts each HEADERS frame that opens a stream above those seen (not trailers on a
// stream already open, nor other frames, nor what the preface or a payload holds), and holds the
// bytes back at the header of the first that may not open, however the bytes are cut into pieces:
// a header cut between two pieces included. Let go, it goes on from there.
TEST(StreamCounterTest, CountsNewStreamsAndHoldsAtTheHeaderWhereverTheBytesAreCut) {
  constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kWindowUpdate = 0x8;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += Frame(kSettings, 0, "");
  bytes += Frame(kHeaders, 1, "headers of 1");
  // A payload that reads like a HEADERS frame's header opening stream 9.
  bytes += Frame(kData, 1, Frame(kHeaders, 9, ""));
  bytes += Frame(kHeaders, 1, "trailers of 1");
  bytes += Frame(kHeaders, 3, "");
  bytes += Frame(kWindowUpdate, 0, std::string("\0\0\x10\0", 4));
  const size_t third = bytes.size();
  bytes += Frame(kHeaders, 5, "headers of 5");
  bytes += Frame(kData, 5, "x");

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

}  // namespace
}  // namespace rpc
