#include "rpc/connection_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/budget.h"
#include "support/call_costs.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

// An address as accept gives it: IPv4 in an IPv4 socket's form, or anything in an IPv6 socket's.
sockaddr_storage Address(int family, const char* text, uint16_t port = 40312) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
  }
  return address;
}

// A client's address as the log names it: an IPv4 client of an IPv6 socket as IPv4.
TEST(PeerAddressTest, TheLogNamesAClientAsItsSocketWouldBeDialled) {
  const struct {
    int family;
    const char* address;
    const char* text;
  } cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1:40312"},
      {AF_INET6, "::1", "[::1]:40312"},
      {AF_INET6, "::ffff:192.0.2.10", "192.0.2.10:40312"},
      {AF_INET6, "2001:db8::10", "[2001:db8::10]:40312"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAddress::Of(Address(c.family, c.address)).Text(), c.text) << c.address;
  EXPECT_EQ(PeerAddress::Of(Address(AF_INET, "192.0.2.10")), PeerAddress::Of(Address(AF_INET6, "::ffff:192.0.2.10")));
  EXPECT_EQ(PeerAddress{}.Text(), "a local client");
}

// A table of `places` connections, and the connections it has taken, by name, as a relay would
// hand them to it: the table's calls noted and ended at the times the test gives.
class TableTest : public ::testing::Test {
 protected:
  void Start(int64_t places) {
    table_ = std::make_shared<ConnectionTable>(
        support::Budget::Make("descriptors", places * support::kServedConnection.descriptors), 120s);
  }
  // Offers a connection named `name` at `now`.
  ConnectionTable::Admission Offer(const std::string& name, Clock::time_point now) {
    auto gate = std::make_shared<CallGate>(name, PeerAddress{}, wake_);
    const ConnectionTable::Admission admission = table_->Admit(gate, now);
    if (admission == ConnectionTable::Admission::kTaken) gates_[name] = gate;
    return admission;
  }
  // A call started on `name`'s connection at `now`, and proved (its request come) if `proved`.
  ConnectionTable::OpenCall& Call(const std::string& name, Clock::time_point now, bool proved) {
    calls_.push_back(std::make_unique<ConnectionTable::OpenCall>(table_->NoteCall(name, now)));
    if (proved) calls_.back()->Proved();
    return *calls_.back();
  }
  // The connections the table has asked to close since the last look, each then closed by its
  // relay as it would be.
  std::vector<std::string> Closed() {
    std::vector<std::string> closed;
    for (auto it = gates_.begin(); it != gates_.end();) {
      if (!it->second->close_asked()) {
        ++it;
        continue;
      }
      closed.push_back(it->first);
      it->second->MarkClosed();
      it = gates_.erase(it);
    }
    return closed;
  }

  std::shared_ptr<const support::UniqueFd> wake_ =
      std::make_shared<support::UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::shared_ptr<ConnectionTable> table_;
  std::map<std::string, std::shared_ptr<CallGate>> gates_;
  std::vector<std::unique_ptr<ConnectionTable::OpenCall>> calls_;
  const Clock::time_point t0_ = Clock::now();
};

// With every place taken, a newcomer takes the place of a connection that has proved nothing (no
// call of its own in a handler, whether it has calls waiting for their request or none) once it has
// had kProvingTime to, chosen at random among them, not the oldest first; while all those are
// younger, the newcomer waits. A connection that has proved itself keeps its place while any such
// is left, and one with a call in a handler keeps it always.
TEST_F(TableTest, ANewcomerTakesThePlaceOfOneThatProvedNothingChosenAtRandom) {
  Start(5);
  using Admission = ConnectionTable::Admission;
  ASSERT_EQ(Offer("busy", t0_), Admission::kTaken);
  Call("busy", t0_, /*proved=*/true);
  ASSERT_EQ(Offer("proven", t0_), Admission::kTaken);
  Call("proven", t0_, /*proved=*/true).Reset(t0_);
  std::vector<std::string> unproven = {"waiting a", "waiting b", "silent"};  // oldest first
  for (const std::string& name : unproven) ASSERT_EQ(Offer(name, t0_), Admission::kTaken);
  Call("waiting a", t0_, /*proved=*/false);
  Call("waiting b", t0_, /*proved=*/false);
  Call("waiting b", t0_, /*proved=*/false);

  EXPECT_EQ(Offer("too soon", t0_ + ConnectionTable::kProvingTime - 1ms), Admission::kMakingRoom);
  EXPECT_TRUE(Closed().empty()) << "a connection gave its place before it had time to prove itself";

  // Newcomers, each proving nothing either, take the places of those that proved nothing.
  int younger_gave = 0;  // rounds in which a connection gave its place before an older one
  for (int round = 0; round < 300; ++round) {
    const Clock::time_point now = t0_ + (round + 1) * ConnectionTable::kProvingTime;
    const std::string newcomer = "newcomer " + std::to_string(round);
    ASSERT_EQ(Offer(newcomer, now), Admission::kMakingRoom) << "round " << round;
    const std::vector<std::string> closed = Closed();
    ASSERT_EQ(closed.size(), 1u) << "round " << round;
    auto gave = std::find(unproven.begin(), unproven.end(), closed[0]);
    ASSERT_NE(gave, unproven.end()) << closed[0] << " gave its place in round " << round;
    if (gave != unproven.begin()) younger_gave++;
    unproven.erase(gave);
    ASSERT_EQ(Offer(newcomer, now), Admission::kTaken) << "round " << round;
    unproven.push_back(newcomer);
  }
  EXPECT_GT(younger_gave, 100) << "the oldest that proved nothing gave its place, round after round";
  EXPECT_EQ(gates_.count("busy"), 1u);
  EXPECT_EQ(gates_.count("proven"), 1u);
}

// With none left that proved nothing, a newcomer takes the place of the connection idle longest
// of those with no call in a handler (calls that wait for their request hold none), and is refused
// at once when every connection has a call in a handler.
TEST_F(TableTest, ProvenConnectionsGiveTheirPlaceIdleLongestFirst) {
  Start(3);
  using Admission = ConnectionTable::Admission;
  for (const char* name : {"idle later", "idle first", "busy"}) {
    ASSERT_EQ(Offer(name, t0_), Admission::kTaken);
    Call(name, t0_, /*proved=*/true);
  }
  calls_[1]->Reset(t0_ + 1ms);
  Call("idle first", t0_ + 1ms, /*proved=*/false);  // waits for its request
  calls_[0]->Reset(t0_ + 2ms);
  EXPECT_EQ(Offer("newcomer", t0_ + 3ms), Admission::kMakingRoom);
  EXPECT_EQ(Closed(), std::vector<std::string>{"idle first"});
  ASSERT_EQ(Offer("newcomer", t0_ + 3ms), Admission::kTaken);
  Call("newcomer", t0_ + 3ms, /*proved=*/true);
  EXPECT_EQ(Offer("second", t0_ + 4ms), Admission::kMakingRoom);
  EXPECT_EQ(Closed(), std::vector<std::string>{"idle later"});
  ASSERT_EQ(Offer("second", t0_ + 4ms), Admission::kTaken);
  Call("second", t0_ + 4ms, /*proved=*/true);
  EXPECT_EQ(Offer("third", t0_ + 5ms), Admission::kNoRoom);
  EXPECT_TRUE(Closed().empty());
}

}  // namespace
}  // namespace rpc
