#include "rpc/relay.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/log.h"
#include "support/threads.h"

namespace rpc {

namespace {

// The events one wait takes; more wait for the next.
constexpr int kEventsAtOnce = 64;
// How often connections held at their share are looked at again, besides when a call is done: a
// share grows as other connections' calls end.
constexpr std::chrono::milliseconds kHeldLookAgain{100};
// The epoll tag of the wake-up eventfd; a connection's sides are tagged by its id (from 1) times 2,
// plus 1 for the relayed side.
constexpr uint64_t kWakeTag = 0;

}  // namespace

support::Result<std::unique_ptr<Relay>> Relay::Start(int64_t handlers) {
  std::unique_ptr<Relay> relay(new Relay(handlers));
  relay->epoll_ = support::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  auto wake = std::make_shared<support::UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!relay->epoll_.valid() || !wake->valid()) {
    int err = errno;
    return Status(support::SystemErrorCode(err), std::string("the relay's descriptors: ") + std::strerror(err));
  }
  relay->wake_ = wake;
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.u64 = kWakeTag;
  if (epoll_ctl(relay->epoll_.get(), EPOLL_CTL_ADD, wake->get(), &watched) != 0) {
    int err = errno;
    return Status(support::SystemErrorCode(err), std::string("the relay's wake-up: ") + std::strerror(err));
  }
  Relay* running = relay.get();
  relay->thread_ = support::TryStartThread([running] { running->Run(); });
  if (!relay->thread_) return support::NoThreadFor("the relay of the host's connections");
  return relay;
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  eventfd_write(wake_->get(), 1);
  thread_->join();
  thread_.reset();
  pipes_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  added_.clear();
}

void Relay::Add(support::UniqueFd client, support::UniqueFd relayed, std::shared_ptr<CallGate> gate) {
  auto pipe = std::make_unique<Pipe>();
  pipe->client.fd = std::move(client);
  pipe->relayed.fd = std::move(relayed);
  pipe->up = std::make_unique<Buffer>();
  pipe->down = std::make_unique<Buffer>();
  pipe->gate = std::move(gate);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // closed as it goes
    pipe->id = next_id_++;
    added_.push_back(std::move(pipe));
  }
  eventfd_write(wake_->get(), 1);
}

void Relay::TakeAdded() {
  std::vector<std::unique_ptr<Pipe>> added;
  {
    std::lock_guard<std::mutex> lock(mu_);
    added.swap(added_);
  }
  for (std::unique_ptr<Pipe>& pipe : added) {
    // Edge-triggered: told once each time a side becomes readable (and writable, once asked),
    // including at once for what is ready already.
    bool watched = true;
    for (int relayed = 0; relayed < 2 && watched; ++relayed) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      event.data.u64 = pipe->id * 2 + relayed;
      watched = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, (relayed ? pipe->relayed : pipe->client).fd.get(),
                          &event) == 0;
    }
    if (!watched) continue;  // closed as it goes, which gRPC sees as its client gone
    const uint64_t id = pipe->id;
    pipes_.emplace(id, std::move(pipe));
  }
}

void Relay::Run() {
  std::array<epoll_event, kEventsAtOnce> events;
  std::vector<Pipe*> touched;
  while (true) {
    const bool any_held = std::any_of(pipes_.begin(), pipes_.end(), [](const auto& each) { return each.second->held; });
    const int timeout_ms = any_held ? static_cast<int>(kHeldLookAgain.count()) : -1;
    const int n = epoll_wait(epoll_.get(), events.data(), kEventsAtOnce, timeout_ms);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kHeldLookAgain);  // not expected of epoll
    const Clock::time_point now = Clock::now();
    bool woken = false;
    touched.clear();
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[i];
      if (event.data.u64 == kWakeTag) {
        eventfd_t count;
        eventfd_read(wake_->get(), &count);
        woken = true;
        continue;
      }
      auto found = pipes_.find(event.data.u64 / 2);
      if (found == pipes_.end()) continue;
      Pipe& pipe = *found->second;
      Side& side = event.data.u64 % 2 == 1 ? pipe.relayed : pipe.client;
      if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) side.readable = true;
      if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) side.hung_up = true;
      if ((event.events & (EPOLLOUT | EPOLLERR)) != 0) side.writable = true;
      touched.push_back(&pipe);
    }
    if (woken) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      TakeAdded();
      // The connection table closes a connection by asking through its gate, which wakes the relay.
      for (auto& [id, pipe] : pipes_) {
        if (pipe->gate->close_asked()) pipe->dead = true;
      }
    }
    for (Pipe* pipe : touched) Pump(*pipe, now);
    // Held connections: a call done, or shares grown, may let them go on.
    for (auto& [id, pipe] : pipes_) {
      if (pipe->held && !pipe->dead) Pump(*pipe, now);
    }
    std::erase_if(pipes_, [](const auto& each) { return each.second->dead; });
  }
}

// The calls the host is done with, and of those gRPC ended on the wire as many as it never handed to
// the host: gRPC ends a call it hands over only after the host has been handed it, so no more than
// the calls it ended past those handed over can be its own.
int64_t Relay::OpenOn(const Pipe& pipe) {
  const int64_t answered_itself = std::max<int64_t>(0, pipe.counter.answered() - pipe.gate->noted());
  return pipe.counter.opened() - pipe.gate->done() - answered_itself;
}

int64_t Relay::InServiceOn(const Pipe& pipe) {
  return std::max(pipe.counter.requested(), pipe.gate->in_handlers());
}

Relay::Load Relay::LoadFor(const Pipe& asking) const {
  Load load;
  for (const auto& [id, pipe] : pipes_) {
    const int64_t in_service = InServiceOn(*pipe);
    load.in_service += in_service;
    if (pipe.get() != &asking && in_service > 0) load.others_busy++;
  }
  return load;
}

void Relay::CloseForFault(Pipe& pipe, Clock::time_point now) {
  pipe.dead = true;
  uint64_t left_out = 0;
  if (!fault_pace_.Pass(now, &left_out)) return;
  support::log::Warnf("{}", support::log::LinePace::Said(
                                fmt::format("{}: {} on its connection to the local data-sync server: it is closed",
                                            pipe.gate->client().Text(), StreamCounter::Describe(pipe.counter.fault())),
                                left_out));
}

void Relay::Pump(Pipe& pipe, Clock::time_point now) {
  Buffer& up = *pipe.up;
  Buffer& down = *pipe.down;
  for (bool moved = true; moved && !pipe.dead;) {
    moved = false;
    // Client to gRPC, through the counter.
    Compact(up);
    if (pipe.client.readable && !pipe.client.ended && up.end < kBufferBytes) moved |= Read(pipe, pipe.client, up);
    // A client that has ended its side with bytes gRPC has not been given yet: gRPC would take its
    // end for the connection's (below) and cancel every call it opens, after setting each up; a
    // local process that connects, sends and leaves over and over would have the daemon spend many
    // times what it spends.
    if ((pipe.client.ended || pipe.client.hung_up) && up.begin < up.end && !pipe.up_shut) {
      pipe.dead = true;
      break;
    }
    if (up.passed < up.end) {
      std::optional<Load> load;
      bool held = false;
      int64_t done = 0;
      up.passed += pipe.counter.Pass(up.bytes.data() + up.passed, up.end - up.passed, [&] {
        if (handlers_ <= 0) return true;
        if (!load) load = LoadFor(pipe);
        done = pipe.gate->done();
        held = RoomForCall(handlers_, OpenOn(pipe), load->in_service, load->others_busy) != CallRoom::kOpens;
        if (held) return false;
        // Counted in service until the next look: its request is likely on its way.
        load->in_service++;
        return true;
      });
      if (pipe.counter.fault() != StreamCounter::Fault::kNone) {
        CloseForFault(pipe, now);
        return;
      }
      pipe.held = held;
      if (held && pipe.gate->Wait(done)) moved = true;  // one was done meanwhile
    }
    if (up.begin < up.passed && pipe.relayed.writable) moved |= Write(pipe, pipe.relayed, up);
    // The client's end passed on as it came: gRPC 1.51 takes a half-close for the connection's end
    // and cancels its calls ("Socket closed") on a socket of its own just the same (measured: 1 reply
    // of 30 to clients that half-closed after their request, on a stock server's own port).
    if (pipe.client.ended && up.begin == up.end && !pipe.up_shut) {
      shutdown(pipe.relayed.fd.get(), SHUT_WR);
      pipe.up_shut = true;
    }
    // gRPC to client, as it comes.
    Compact(down);
    if (pipe.relayed.readable && !pipe.relayed.ended && down.end < kBufferBytes) {
      moved |= Read(pipe, pipe.relayed, down);
      pipe.counter.Answered(down.bytes.data() + down.passed, down.end - down.passed);
      down.passed = down.end;
    }
    if (down.begin < down.end && pipe.client.writable) moved |= Write(pipe, pipe.client, down);
    // gRPC has closed the connection: what it wrote last goes if the client takes it now; nothing
    // waits for a client that does not read.
    if (pipe.relayed.ended && !(down.begin < down.end && pipe.client.writable)) pipe.dead = true;
  }
  if (pipe.client.ended || pipe.client.hung_up) pipe.gate->MarkClientGone();
  if (pipe.dead) return;
  if (pipe.relayed.asked_out && up.begin == up.passed) Ask(pipe, pipe.relayed, false);
  if (pipe.client.asked_out && down.begin == down.end) Ask(pipe, pipe.client, false);
}

bool Relay::Read(Pipe& pipe, Side& side, Buffer& buffer) {
  const size_t room = kBufferBytes - buffer.end;
  const ssize_t n = read(side.fd.get(), buffer.bytes.data() + buffer.end, room);
  if (n > 0) {
    buffer.end += static_cast<size_t>(n);
    // A stream socket gives all it holds, up to the room: a short read has emptied it, and the
    // next bytes to come are told afresh; its end, told already, is read next.
    if (static_cast<size_t>(n) < room && !side.hung_up) side.readable = false;
    return true;
  }
  if (n == 0) {
    side.ended = true;
    side.readable = false;
    return true;
  }
  if (errno == EINTR) return true;
  side.readable = false;
  if (errno != EAGAIN && errno != EWOULDBLOCK) pipe.dead = true;
  return false;
}

bool Relay::Write(Pipe& pipe, Side& side, Buffer& buffer) {
  const size_t length = buffer.passed - buffer.begin;
  const ssize_t n = send(side.fd.get(), buffer.bytes.data() + buffer.begin, length, MSG_NOSIGNAL);
  if (n > 0) {
    buffer.begin += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < length) {
      side.writable = false;
      Ask(pipe, side, true);
    }
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    side.writable = false;
    Ask(pipe, side, true);
    return false;
  }
  pipe.dead = true;
  return false;
}

void Relay::Compact(Buffer& buffer) {
  if (buffer.begin == buffer.end) {
    buffer.begin = buffer.passed = buffer.end = 0;
  } else if (buffer.begin > 0 && buffer.end == kBufferBytes) {
    std::memmove(buffer.bytes.data(), buffer.bytes.data() + buffer.begin, buffer.end - buffer.begin);
    buffer.passed -= buffer.begin;
    buffer.end -= buffer.begin;
    buffer.begin = 0;
  }
}

void Relay::Ask(Pipe& pipe, Side& side, bool out) {
  if (side.asked_out == out) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (out) event.events |= EPOLLOUT;
  event.data.u64 = pipe.id * 2 + (&side == &pipe.relayed ? 1 : 0);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, side.fd.get(), &event) != 0) {
    pipe.dead = true;  // it could never be told writable again
    return;
  }
  side.asked_out = out;
}

}  // namespace rpc
