#include "rpc/relay.h"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/raw_http2_client.h"

namespace rpc {
namespace {

using testing_support::Http2Frame;

using namespace testing_support::http2;

// One connection through a relay: the client's end and gRPC's end, as the test holds them.
struct Relayed {
  support::UniqueFd client;
  support::UniqueFd grpc;
  std::shared_ptr<CallGate> gate;
  std::string seen;  // what has come out at gRPC's end
  std::string seen_by_client;

  // With `ended_after`, the client has sent that and ended its side before the relay takes it.
  static Relayed Through(Relay& relay, const std::string& name, std::optional<std::string> ended_after = std::nullopt) {
    int client[2], grpc[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, client), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, grpc), 0);
    Relayed relayed{support::UniqueFd(client[0]), support::UniqueFd(grpc[0]),
                    std::make_shared<CallGate>(name, PeerAddress{}, relay.wake()), "", ""};
    if (ended_after) {
      relayed.Send(*ended_after);
      shutdown(client[0], SHUT_WR);
    }
    relay.Add(support::UniqueFd(client[1]), support::UniqueFd(grpc[1]), relayed.gate);
    return relayed;
  }
  void Send(const std::string& bytes) { EXPECT_EQ(send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), bytes.size()); }
  void Answer(const std::string& bytes) { EXPECT_EQ(send(grpc.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), bytes.size()); }
  // Reads gRPC's end (or the client's) until `bytes` more have come from it, for two seconds at
  // most; whether they have, and ended with `bytes`.
  bool Await(const std::string& bytes, bool at_client = false) {
    std::string& from = at_client ? seen_by_client : seen;
    const size_t until = from.size() + bytes.size();
    const int end = at_client ? client.get() : grpc.get();
    char buffer[4096];
    pollfd readable{end, POLLIN, 0};
    while (from.size() < until && poll(&readable, 1, 2000) > 0) {
      const ssize_t n = read(end, buffer, sizeof buffer);
      if (n <= 0) break;
      from.append(buffer, static_cast<size_t>(n));
    }
    return from.size() >= until && from.ends_with(bytes);
  }
  // Whether both ends have been closed by the relay within two seconds (what was sent to them
  // meanwhile is read).
  bool Closed() {
    for (bool at_client : {true, false}) {
      const int end = at_client ? client.get() : grpc.get();
      char buffer[4096];
      for (pollfd readable{end, POLLIN, 0};;) {
        if (poll(&readable, 1, 2000) <= 0) return false;
        const ssize_t n = read(end, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
        if (n < 0) return false;
        (at_client ? seen_by_client : seen).append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }
  // gRPC ends the call on `stream` with its trailers; its handler, if it had one (`proved`), has
  // returned.
  void Done(uint32_t stream, bool proved) {
    const std::string trailers = Http2Frame(0x1, 0x4 | 0x1, stream, "t");
    Answer(trailers);
    EXPECT_TRUE(Await(trailers, /*at_client=*/true));
    gate->Done(proved);
  }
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
// and is let go on once two are free again. Only calls in handlers count against other
// connections.
TEST(RelayTest, AConnectionWithCallsOpenLeavesTheLastHandlerToOneWithNone) {
  support::Result<std::unique_ptr<Relay>> started = Relay::Start(8);
  ASSERT_TRUE(started.ok()) << started.status().message();
  Relay& relay = **started;
  std::vector<Relayed> connections;
  connections.reserve(6);
  // Opens `sent` calls on a new connection, each with its request; those that come out at gRPC's
  // end go into handlers unless `refused`.
  auto open = [&](int sent, bool refused = false) {
    std::string calls = kPreface;
    for (int i = 0; i < sent; ++i) {
      calls += Http2Frame(kHeaders, kEndHeaders, 2 * i + 1, "x") + Http2Frame(kData, kEndStream, 2 * i + 1, "");
    }
    connections.push_back(Relayed::Through(relay, "connection " + std::to_string(connections.size())));
    connections.back().Send(calls);
    const int opened = connections.back().Opened();
    for (int i = 0; i < opened; ++i) {
      connections.back().gate->Noted();
      if (!refused) connections.back().gate->Proved();
    }
    return opened;
  };
  // A connection whose call waits for its request shrinks no other's share.
  connections.push_back(Relayed::Through(relay, "waiting"));
  connections.back().Send(kPreface + Http2Frame(kHeaders, kEndHeaders, 1, "x"));
  EXPECT_EQ(connections.back().Opened(), 1);
  // Alone, 8 / 2; beside one busy, 8 / 3; beside two, 8 / 4, but the last handler is not its.
  EXPECT_EQ(open(4), 4);
  EXPECT_EQ(open(2), 2);
  EXPECT_EQ(open(2), 1) << "a connection with a call open took the last handler";
  // It goes to a connection with none open; so would one more, which the host refuses.
  EXPECT_EQ(open(1), 1);
  EXPECT_EQ(open(1, /*refused=*/true), 1);

  // The last two are done: one handler is free, which the fourth, at 1 of its share of 8 / 4, may
  // not take; one more done, and it may.
  connections[4].Done(1, /*proved=*/true);
  connections[5].Done(1, /*proved=*/false);
  EXPECT_EQ(connections[3].Opened(), 1);
  connections[1].Done(1, /*proved=*/true);
  EXPECT_EQ(connections[3].Opened(std::chrono::milliseconds(500)), 2);
  for (const Relayed& each : connections) EXPECT_FALSE(each.gate->closed());
}

// A call is open on its connection from its HEADERS until gRPC has ended it on the wire (its
// END_STREAM or RST_STREAM to the client; a call it answers itself never reaches the host) or the
// host is done with it, and its handler, if it had one, has returned: whichever comes later lets
// the next call of a connection at its share go on. A call its client resets counts until the host
// is done with it, as gRPC hands it over all the same.
TEST(RelayTest, ACallIsOpenUntilGrpcHasEndedItOrTheHostIsDone) {
  support::Result<std::unique_ptr<Relay>> started = Relay::Start(2);  // a share of 2 / 2
  ASSERT_TRUE(started.ok()) << started.status().message();
  Relay& relay = **started;
  const std::string reset = std::string("\0\0\0\x08", 4);
  struct Case {
    const char* name;
    std::string grpc_ends;    // what gRPC sends to end the first call
    std::string client_ends;  // what the client sends to end it, before the next call's HEADERS
    bool in_handler;          // the call had a handler, which returns after gRPC's end
    bool host_done;           // the host was handed the call, and is done with it last
  };
  const Case cases[] = {
      {"answered by gRPC itself", Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"), "", false, false},
      {"reset by gRPC", Http2Frame(kRstStream, 0, 1, reset), "", false, false},
      {"reset by its client", "", Http2Frame(kRstStream, 0, 1, reset), false, true},
      {"served by a handler",
       Http2Frame(kHeaders, kEndHeaders, 1, "h") + Http2Frame(kHeaders, kEndHeaders | kEndStream, 1, "t"), "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed relayed = Relayed::Through(relay, c.name);
    relayed.Send(kPreface + Http2Frame(kHeaders, kEndHeaders, 1, "x"));
    ASSERT_EQ(relayed.Opened(), 1);
    if (c.host_done) relayed.gate->Noted();
    if (c.in_handler) relayed.gate->Proved();
    relayed.Send(c.client_ends + Http2Frame(kHeaders, kEndHeaders, 3, "x"));
    EXPECT_EQ(relayed.Opened(), 1) << "a connection at its share opened one more";
    if (!c.grpc_ends.empty()) {
      relayed.Answer(c.grpc_ends);
      ASSERT_TRUE(relayed.Await(c.grpc_ends, /*at_client=*/true));
    }
    if (c.host_done) {
      EXPECT_EQ(relayed.Opened(), 1) << "let go on before the host was done with the call";
      relayed.gate->Done(c.in_handler);
    }
    EXPECT_EQ(relayed.Opened(std::chrono::milliseconds(500)), 2);
  }
}

// A client that ends its side is passed on to gRPC once gRPC has been given all it sent; one that
// ends it with bytes gRPC has not been given yet (gRPC would take its end for the connection's and
// cancel the calls it sets up for them) is closed without giving them.
TEST(RelayTest, AClientThatEndsItsSideWithBytesNotYetPassedIsClosed) {
  support::Result<std::unique_ptr<Relay>> started = Relay::Start(8);
  ASSERT_TRUE(started.ok()) << started.status().message();
  const std::string call = kPreface + Http2Frame(kHeaders, kEndHeaders, 1, "x") + Http2Frame(kData, kEndStream, 1, "");

  Relayed passed = Relayed::Through(**started, "passed");
  passed.Send(call);
  ASSERT_TRUE(passed.Await(call));
  shutdown(passed.client.get(), SHUT_WR);
  char byte;
  pollfd readable{passed.grpc.get(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 2000), 1);
  EXPECT_EQ(read(passed.grpc.get(), &byte, 1), 0) << "the client's end was not passed on";
  passed.Answer("an answer");
  EXPECT_TRUE(passed.Await("an answer", /*at_client=*/true)) << "the answer did not reach the client";

  Relayed ended = Relayed::Through(**started, "ended", call);
  EXPECT_TRUE(ended.Closed());
  EXPECT_EQ(ended.seen, "") << "gRPC was given what the client sent before its end";
}

// A connection whose client breaks a rule is closed at the frame that does it, gRPC given nothing
// of it or after it, and that is said naming the client and the reason, at most once a minute; a connection
// beside it is kept. The PINGs that gRPC has answered, as read from gRPC's end, count no longer.
TEST(RelayTest, AConnectionPastARuleIsClosedAtThatFrameAndThatIsSaid) {
  testing_support::LogCapture log;
  support::Result<std::unique_ptr<Relay>> started = Relay::Start(8);
  ASSERT_TRUE(started.ok()) << started.status().message();
  Relay& relay = **started;
  const std::string opening = kPreface + Http2Frame(kSettings, 0, 0, "");
  const std::string ping = Http2Frame(kPing, 0, 0, std::string(8, 'p'));
  const std::string ack = Http2Frame(kPing, kAck, 0, std::string(8, 'p'));

  Relayed kept = Relayed::Through(relay, "kept");
  kept.Send(opening + Http2Frame(kHeaders, kEndHeaders, 1, "x"));
  ASSERT_TRUE(kept.Await(opening + Http2Frame(kHeaders, kEndHeaders, 1, "x")));
  // Every PING answered as gRPC would: as many again as may be unanswered still pass.
  for (int i = 0; i < 3 * StreamCounter::kPingsUnanswered; ++i) {
    kept.Send(ping);
    ASSERT_TRUE(kept.Await(ping)) << "closed after " << i << " PINGs, each answered";
    kept.Answer(ack);
    ASSERT_TRUE(kept.Await(ack, /*at_client=*/true));
  }
  std::string pings;
  for (int i = 0; i < StreamCounter::kPingsUnanswered; ++i) pings += ping;
  kept.Send(pings);
  EXPECT_EQ(kept.Opened(), 1);

  for (const char* name : {"first", "second"}) {
    Relayed broken = Relayed::Through(relay, name);
    broken.Send(opening + Http2Frame(kHeaders, kEndHeaders, 1, "x") + Http2Frame(kHeaders, kEndHeaders, 0x7ffffffe, "y") +
                Http2Frame(kHeaders, kEndHeaders, 3, "z"));
    EXPECT_TRUE(broken.Closed()) << name;
    const std::string before = opening + Http2Frame(kHeaders, kEndHeaders, 1, "x");
    EXPECT_EQ(broken.seen, before.substr(0, broken.seen.size())) << name << ": gRPC was given what came after";
    // The gate hears of it as the relay's descriptors are closed.
    for (auto until = Clock::now() + std::chrono::seconds(2); !broken.gate->closed() && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(broken.gate->closed()) << name;
  }
  EXPECT_TRUE(log.WaitFor("a HEADERS frame on stream 0 or an even stream, which a client may not open")) << log.Text();
  EXPECT_EQ(log.Count("a HEADERS frame on stream 0 or an even stream"), 1) << log.Text();
  EXPECT_EQ(log.Count("a local client: "), 1) << log.Text();

  kept.Send(ping);
  EXPECT_TRUE(kept.Closed()) << "one PING more than may be unanswered was let through";
  EXPECT_FALSE(log.WaitFor("PINGs unanswered", 1, std::chrono::milliseconds(200))) << "said twice within a minute";
}

}  // namespace
}  // namespace rpc
