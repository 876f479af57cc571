#include "rpc/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/raw_http2_client.h"

namespace rpc {
namespace {

using testing_support::Http2Frame;

// The counter counts each HEADERS frame that opens a stream above those seen (not trailers on a
// stream already open, nor other frames, nor what the preface or a payload holds), and holds the
// bytes back at the header of the first that may not open, however the bytes are cut into pieces:
// a header cut between two pieces included. Let go, it goes on from there.
TEST(StreamCounterTest, CountsNewStreamsAndHoldsAtTheHeaderWhereverTheBytesAreCut) {
  constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kWindowUpdate = 0x8;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += Http2Frame(kSettings, 0, 0, "");
  bytes += Http2Frame(kHeaders, 0, 1, "headers of 1");
  // A payload that reads like a HEADERS frame's header opening stream 9.
  bytes += Http2Frame(kData, 0, 1, Http2Frame(kHeaders, 0, 9, ""));
  bytes += Http2Frame(kHeaders, 0, 1, "trailers of 1");
  bytes += Http2Frame(kHeaders, 0, 3, "");
  bytes += Http2Frame(kWindowUpdate, 0, 0, std::string("\0\0\x10\0", 4));
  const size_t third = bytes.size();
  bytes += Http2Frame(kHeaders, 0, 5, "headers of 5");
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

// One connection through a relay: the client's end and gRPC's end, as the test holds them.
struct Relayed {
  support::UniqueFd client;
  support::UniqueFd grpc;
  std::shared_ptr<CallGate> gate;
  std::string seen;  // what has come out at gRPC's end

  static Relayed Through(Relay& relay, const std::string& name) {
    int client[2], grpc[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, client), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, grpc), 0);
    Relayed relayed{support::UniqueFd(client[0]), support::UniqueFd(grpc[0]),
                    std::make_shared<CallGate>(name, relay.wake()), ""};
    relay.Add(support::UniqueFd(client[1]), support::UniqueFd(grpc[1]), relayed.gate);
    return relayed;
  }
  void Send(const std::string& bytes) { EXPECT_EQ(write(client.get(), bytes.data(), bytes.size()), bytes.size()); }
  // The calls that have come out at gRPC's end, once it has been quiet for `quiet`.
  int Opened(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    char buffer[4096];
    pollfd readable{grpc.get(), POLLIN, 0};
    while (poll(&readable, 1, static_cast<int>(quiet.count())) > 0) {
      const ssize_t n = read(grpc.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    int opened = 0;
    auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(seen[at])); };
    for (size_t at = 24; at + 9 <= seen.size(); at += 9 + ((byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2))) {
      if (byte(at + 3) == 0x1) opened++;
    }
    return opened;
  }
};

// Shares, each at least one and reckoned as calls are opened, may add up to more than the
// handlers: a connection with calls open takes none of the last handler free, which is left to a
// connection with none open (always let open one, the host refusing it if no handler is free),
// and is let go on once two are free again.
TEST(RelayTest, AConnectionWithCallsOpenLeavesTheLastHandlerToOneWithNone) {
  support::Result<std::unique_ptr<Relay>> started = Relay::Start(8, [](const CallGate&) {});
  ASSERT_TRUE(started.ok()) << started.status().message();
  Relay& relay = **started;
  std::vector<Relayed> connections;
  connections.reserve(5);
  auto open = [&](int sent) {
    std::string calls = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    for (int i = 0; i < sent; ++i) calls += Http2Frame(0x1, 0, 2 * i + 1, "");
    connections.push_back(Relayed::Through(relay, "connection " + std::to_string(connections.size())));
    connections.back().Send(calls);
    return connections.back().Opened();
  };
  // Alone, 8 / 2; beside one busy, 8 / 3; beside two, 8 / 4, but the last handler is not its.
  EXPECT_EQ(open(4), 4);
  EXPECT_EQ(open(2), 2);
  EXPECT_EQ(open(2), 1) << "a connection with a call open took the last handler";
  // It goes to a connection with none open; so would one more.
  EXPECT_EQ(open(1), 1);
  EXPECT_EQ(open(1), 1);

  // The last two are done: one handler is free, which the third, at 1 of its share of 8 / 4, may
  // not take; one more done, and it may.
  connections[3].gate->Done();
  connections[4].gate->Done();
  EXPECT_EQ(connections[2].Opened(), 1);
  connections[0].gate->Done();
  EXPECT_EQ(connections[2].Opened(std::chrono::milliseconds(500)), 2);
  for (const Relayed& each : connections) EXPECT_FALSE(each.gate->closed());
}

}  // namespace
}  // namespace rpc
