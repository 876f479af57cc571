#include "rpc/connection_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "support/call_costs.h"

namespace rpc {

namespace {

// How long a connection being closed to make room is waited for: gRPC closes a connection's
// descriptor as soon as it sees the socket shut down, so this is only for a gRPC that does not.
constexpr Clock::duration kClosingPatience = std::chrono::seconds(1);
// How soon a close that found no descriptor for its copy is tried again, and a connection being
// closed looked at again.
constexpr Clock::duration kCloseRetry = std::chrono::milliseconds(100);

}  // namespace

ConnectionTable::ConnectionTable(std::shared_ptr<support::Budget> descriptors,
                                 Clock::duration first_call_within)
    : descriptors_(std::move(descriptors)), first_call_within_(first_call_within) {}

bool ConnectionTable::Open(const Connection& connection) {
  struct stat info {};
  return fstat(connection.fd, &info) == 0 && info.st_dev == connection.device &&
         info.st_ino == connection.inode;
}

bool ConnectionTable::ShutDown(Connection& connection, Clock::time_point now) {
  // The copy names whatever the number names at this moment, and keeps it open while it is
  // checked: if that is the connection's socket, the shutdown reaches it and nothing else.
  int copy = fcntl(connection.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    if (errno != EBADF) return false;
    connection.closing = now;  // gone already: the next look forgets it
    return true;
  }
  struct stat info {};
  bool same = fstat(copy, &info) == 0 && info.st_dev == connection.device && info.st_ino == connection.inode;
  if (same) shutdown(copy, SHUT_RDWR);
  close(copy);
  connection.closing = now;
  return true;
}

void ConnectionTable::ReapLocked() {
  connections_.remove_if([](const Connection& connection) { return !Open(connection); });
}

bool ConnectionTable::MakeRoomLocked(Clock::time_point now) {
  for (const Connection& connection : connections_) {
    if (connection.closing && now - *connection.closing < kClosingPatience) return true;
  }
  // A connection whose peer has gone is one gRPC is about to close (it ends a connection once the
  // peer's side is closed); shut down now, it is waited for like one closed to make room. The
  // numbers are looked at without a copy: a number that names another file by now gives a wrong
  // hint at worst, which ShutDown's own check catches.
  std::vector<pollfd> open;
  std::vector<Connection*> polled;
  for (Connection& connection : connections_) {
    if (connection.closing) continue;
    open.push_back({connection.fd, POLLRDHUP, 0});
    polled.push_back(&connection);
  }
  bool freeing = false;
  if (poll(open.data(), open.size(), 0) > 0) {
    for (size_t i = 0; i < open.size(); ++i) {
      if ((open[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) freeing |= ShutDown(*polled[i], now);
    }
  }
  if (freeing) return true;
  for (Connection& connection : connections_) {
    if (connection.called || connection.closing || now - connection.taken < kRoomAfter) continue;
    return ShutDown(connection, now);
  }
  return false;
}

ConnectionTable::Admission ConnectionTable::Admit(int fd, uint16_t port, Clock::time_point now) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return Admission::kNoRoom;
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
  connections_.push_back(Connection{fd, info.st_dev, info.st_ino, port, now, false, std::nullopt, std::move(unit)});
  return Admission::kTaken;
}

void ConnectionTable::NoteCall(std::string_view peer) {
  uint16_t port = 0;
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return;
  auto [end, error] = std::from_chars(peer.data() + colon + 1, peer.data() + peer.size(), port);
  if (error != std::errc() || end != peer.data() + peer.size()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (Connection& connection : connections_) {
    if (connection.port == port) connection.called = true;
  }
}

std::optional<Clock::time_point> ConnectionTable::Tend(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  std::optional<Clock::time_point> next;
  auto due_at = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
  for (Connection& connection : connections_) {
    if (connection.called && !connection.closing) continue;
    if (!connection.closing) {
      Clock::time_point due = connection.taken + first_call_within_;
      if (due > now) {
        due_at(due);
        continue;
      }
      ShutDown(connection, now);
    }
    // One being closed is looked at again shortly, so that it counts no longer than gRPC holds it;
    // so is one whose close found no descriptor for the copy, to try again.
    if (!connection.closing || now - *connection.closing < kClosingPatience) due_at(now + kCloseRetry);
  }
  return next;
}

}  // namespace rpc
