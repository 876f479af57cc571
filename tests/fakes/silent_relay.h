// SilentRelay: a TCP relay on 127.0.0.1 for tests of a network path that goes silent. It passes
// bytes on both ways until its connections go silent; then it passes nothing more either way and
// holds them open, as a path that drops every packet would: neither end learns of it but by a
// timeout of its own.
//
// A connection goes silent when the test says so, or by itself at the client's Nth HTTP/2 ping
// with no DATA or HEADERS frame sent since (for plaintext HTTP/2: the relay reads the client's
// frames); that ping is not passed on.

#ifndef SYSSERVD_TESTS_FAKES_SILENT_RELAY_H_
#define SYSSERVD_TESTS_FAKES_SILENT_RELAY_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// Not copyable. Closes every connection when destroyed.
class SilentRelay {
 public:
  // Relays to `target_port` on 127.0.0.1. With `silent_at_idle_ping` N > 0, each connection goes
  // silent at the client's Nth ping without data.
  explicit SilentRelay(int target_port, int silent_at_idle_ping = 0)
      : target_port_(target_port), silent_at_idle_ping_(silent_at_idle_ping) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~SilentRelay() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (const auto& pair : pairs_) {
      close(pair->client);
      close(pair->server);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The connections open now go silent; later ones are relayed. Nothing more passes once this
  // has returned.
  void GoSilent() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& pair : pairs_) pair->silent = true;
  }

 private:
  // One relayed connection, and where the reading of the client's HTTP/2 frames has got to.
  struct Pair {
    int client = -1;
    int server = -1;
    bool silent = false;
    size_t preface_left = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    uint8_t header[9] = {};
    size_t header_size = 0;    // bytes of the frame header read so far
    size_t payload_left = 0;
    int idle_pings = 0;        // since the client's last DATA or HEADERS frame
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  // How many of the `size` bytes the client sent are passed on: all, unless the ping that
  // silences the connection begins among them.
  size_t ReadClientFrames(Pair& pair, const char* bytes, size_t size) const {
    size_t at = 0;
    while (at < size) {
      size_t& left = pair.preface_left > 0 ? pair.preface_left : pair.payload_left;
      if (left > 0) {
        size_t skip = std::min(size - at, left);
        left -= skip;
        at += skip;
        continue;
      }
      const size_t frame_start = pair.header_size == 0 ? at : 0;
      size_t take = std::min(size - at, sizeof(pair.header) - pair.header_size);
      std::copy(bytes + at, bytes + at + take, pair.header + pair.header_size);
      pair.header_size += take;
      at += take;
      if (pair.header_size < sizeof(pair.header)) break;
      pair.header_size = 0;
      pair.payload_left = (size_t{pair.header[0]} << 16) | (size_t{pair.header[1]} << 8) | pair.header[2];
      const uint8_t type = pair.header[3];
      const bool ack = (pair.header[4] & 1) != 0;
      if (type == 0 || type == 1) pair.idle_pings = 0;  // DATA, HEADERS
      if (type == 6 && !ack && ++pair.idle_pings == silent_at_idle_ping_) {
        pair.silent = true;
        return frame_start;
      }
    }
    return size;
  }

  static bool SendAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
      ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Accept() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
      close(client);
      if (server >= 0) close(server);
      return;
    }
    auto pair = std::make_unique<Pair>();
    pair->client = client;
    pair->server = server;
    std::lock_guard<std::mutex> lock(mu_);
    pairs_.push_back(std::move(pair));
  }

  // Passes on what `from` of `pair` has to send; false when that end has closed.
  bool Pass(Pair& pair, bool from_client) {
    char buffer[65536];
    ssize_t n = read(from_client ? pair.client : pair.server, buffer, sizeof(buffer));
    if (n <= 0) return false;
    size_t passed = from_client && silent_at_idle_ping_ > 0 ? ReadClientFrames(pair, buffer, static_cast<size_t>(n))
                                                           : static_cast<size_t>(n);
    return SendAll(from_client ? pair.server : pair.client, buffer, passed);
  }

  void Run() {
    while (true) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<Pair*> polled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& pair : pairs_) {
          if (pair->silent) continue;
          fds.push_back({pair->client, POLLIN, 0});
          fds.push_back({pair->server, POLLIN, 0});
          polled.push_back(pair.get());
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) Accept();
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < polled.size(); ++i) {
        Pair& pair = *polled[i];
        for (bool from_client : {true, false}) {
          if (pair.silent || fds[2 + 2 * i + (from_client ? 0 : 1)].revents == 0) continue;
          if (!Pass(pair, from_client)) {
            // One end has gone: so does the other, and the pair with them.
            shutdown(pair.client, SHUT_RDWR);
            shutdown(pair.server, SHUT_RDWR);
            pair.silent = true;
          }
        }
      }
    }
  }

  const int target_port_;
  const int silent_at_idle_ping_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;                            // guards pairs_ and their `silent`
  std::vector<std::unique_ptr<Pair>> pairs_;  // every connection, until the relay goes
  std::thread thread_;
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_SILENT_RELAY_H_
