#include "rpc/connection_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/call_costs.h"
#include "support/log.h"

namespace rpc {

namespace {

// How long a connection being closed to make room is waited for: its relay closes it as soon as
// it is asked, so this is only for a relay that does not.
constexpr Clock::duration kClosingPatience = std::chrono::seconds(1);
// How soon a connection being closed is looked at again.
constexpr Clock::duration kCloseRetry = std::chrono::milliseconds(100);

}  // namespace

// What the table counts of one connection's calls; guarded by the table's mutex.
struct ConnectionTable::CallCount {
  int64_t open = 0;               // handed over by gRPC, not yet done
  int64_t in_handlers = 0;        // of those, the ones that have their handler
  bool started = false;           // whether any call has started on it
  bool proven = false;            // whether any call of it has had its handler
  // With none in handlers: since the last left its handler, or since the connection was taken.
  Clock::time_point idle_since;
  double allowance = 0;           // calls it may open at once from now on (CallBounds::burst at most)
  Clock::time_point allowed_at;   // when `allowance` was last topped up
  std::shared_ptr<CallGate> gate;  // told of each call proved and done
};

ConnectionTable::ConnectionTable(std::shared_ptr<support::Budget> descriptors,
                                 Clock::duration first_call_within, CallBounds calls)
    : descriptors_(std::move(descriptors)),
      first_call_within_(first_call_within),
      bounds_(calls),
      random_(std::random_device()()) {}

void ConnectionTable::Close(Connection& connection, Clock::time_point now) {
  connection.gate->Close();
  connection.closing = now;
}

void ConnectionTable::ReapLocked() {
  connections_.remove_if([](const Connection& connection) { return connection.gate->closed(); });
}

bool ConnectionTable::MakeRoomLocked(Clock::time_point now) {
  // One being closed already is waited for; so is one whose client has gone, which gRPC and the
  // relay are about to close (it is asked to close besides, in case they do not).
  bool freeing = false;
  for (Connection& connection : connections_) {
    if (!connection.closing && connection.gate->client_gone()) Close(connection, now);
    if (connection.closing && now - *connection.closing < kClosingPatience) freeing = true;
  }
  if (freeing) return true;
  std::vector<Connection*> unproven;  // none of their calls has had a handler, past kProvingTime
  Connection* idle = nullptr;         // of those that have, the one idle longest
  bool proving = false;               // one that has proved nothing is younger than kProvingTime
  for (Connection& connection : connections_) {
    const CallCount& calls = *connection.calls;
    if (connection.closing || calls.in_handlers > 0) continue;
    if (calls.proven) {
      if (idle == nullptr || calls.idle_since < idle->calls->idle_since) idle = &connection;
    } else if (now - connection.taken < kProvingTime) {
      proving = true;
    } else {
      unproven.push_back(&connection);
    }
  }
  if (!unproven.empty()) {
    idle = unproven[std::uniform_int_distribution<size_t>(0, unproven.size() - 1)(random_)];
  } else if (proving) {
    return true;  // one of them gives its place, or proves itself, shortly
  }
  if (idle == nullptr) return false;
  Close(*idle, now);
  return true;
}

ConnectionTable::Admission ConnectionTable::Admit(std::shared_ptr<CallGate> gate, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  support::Budget::Share unit;
  if (descriptors_ != nullptr) {
    const int64_t units = support::kServedConnection.descriptors;
    support::Result<support::Budget::Share> taken = descriptors_->Take(units, "connection");
    if (!taken.ok()) {
      ReapLocked();
      taken = descriptors_->Take(units, "connection");
    }
    if (!taken.ok()) return MakeRoomLocked(now) ? Admission::kMakingRoom : Admission::kNoRoom;
    unit = std::move(*taken);
  }
  auto calls = std::make_shared<CallCount>();
  calls->idle_since = now;
  calls->allowance = static_cast<double>(bounds_.burst);
  calls->allowed_at = now;
  calls->gate = gate;
  connections_.push_back(Connection{std::move(gate), now, std::move(calls), std::nullopt, std::move(unit)});
  return Admission::kTaken;
}

ConnectionTable::OpenCall ConnectionTable::NoteCall(std::string_view peer, Clock::time_point now) {
  OpenCall call;
  int64_t open = 0;
  std::string client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The newest of that name: the system names the relay's ends afresh, and an older one of the
    // same can only be one gRPC has closed, its name given again.
    auto connection = std::find_if(connections_.rbegin(), connections_.rend(),
                                   [&](const Connection& each) { return each.gate->name() == peer; });
    if (connection == connections_.rend()) return call;
    CallCount& calls = *connection->calls;
    calls.started = true;
    calls.open++;
    calls.gate->Noted();
    bool past = bounds_.open > 0 && calls.open > bounds_.open;
    if (bounds_.per_second > 0) {
      const double since = std::chrono::duration<double>(now - calls.allowed_at).count();
      if (since > 0) {
        calls.allowance = std::min(static_cast<double>(bounds_.burst),
                                   calls.allowance + since * static_cast<double>(bounds_.per_second));
        calls.allowed_at = now;
      }
      if (calls.allowance >= 1) {
        calls.allowance -= 1;
      } else {
        past = true;
      }
    }
    if (past && !connection->closing) {
      Close(*connection, now);
      open = calls.open;
      client = connection->gate->client().Text();
    }
    call.table_ = shared_from_this();
    call.calls_ = connection->calls;
  }
  if (uint64_t left_out = 0; open > 0 && flood_pace_.Pass(now, &left_out)) {
    support::log::Warnf("{}", support::log::LinePace::Said(
                                  fmt::format("{}: too many calls on one connection ({} open; the most kept is {} "
                                              "open, {} opened a second): it is closed",
                                              client, open, bounds_.open, bounds_.per_second),
                                  left_out));
  }
  return call;
}

void ConnectionTable::OpenCall::Proved() {
  if (table_ == nullptr || proved_) return;
  proved_ = true;
  table_->CallProved(*calls_);
}

void ConnectionTable::OpenCall::Reset(Clock::time_point now) {
  if (table_ == nullptr) return;
  table_->CallEnded(*calls_, proved_, now);
  table_.reset();
  calls_.reset();
  proved_ = false;
}

void ConnectionTable::CallProved(CallCount& calls) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls.proven = true;
    calls.in_handlers++;
  }
  calls.gate->Proved();
}

void ConnectionTable::CallEnded(CallCount& calls, bool proved, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls.open--;
    if (proved && --calls.in_handlers == 0) calls.idle_since = now;
  }
  calls.gate->Done(proved);
}

std::optional<Clock::time_point> ConnectionTable::Tend(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  std::optional<Clock::time_point> next;
  auto due_at = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
  for (Connection& connection : connections_) {
    if (connection.calls->started && !connection.closing) continue;
    if (!connection.closing) {
      Clock::time_point due = connection.taken + first_call_within_;
      if (due > now) {
        due_at(due);
        continue;
      }
      Close(connection, now);
    }
    // One being closed is looked at again shortly, so that it counts no longer than its relay holds
    // it.
    if (now - *connection.closing < kClosingPatience) due_at(now + kCloseRetry);
  }
  return next;
}

}  // namespace rpc
