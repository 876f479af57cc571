// TlsListener: a TLS server on a loopback address that offers HTTP/2 as gRPC wants, completes the handshake
// on its side with a given certificate, and then only waits for the client to hang up. It counts
// the connections it accepts, so a test can wait until a client has tried a given number of times
// (for a client that refuses the certificate: has retried).

#ifndef SYSSERVD_TESTS_FAKES_TLS_LISTENER_H_
#define SYSSERVD_TESTS_FAKES_TLS_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace fakes {

// Not copyable. Stops listening when destroyed.
class TlsListener {
 public:
  // Listens on `host` (an IPv4 address of the loopback network).
  explicit TlsListener(const testing_support::KeyAndCertificate& identity,
                       const std::string& host = "127.0.0.1")
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), host_(host) {
    if (!Use(identity)) throw std::runtime_error("TLS listener: unusable key or certificate");
    SSL_CTX_set_alpn_select_cb(context_.get(), SelectHttp2, nullptr);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof(address);
    if (listener_ < 0 || inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("TLS listener: cannot listen on " + host_);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsListener() {
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    std::vector<std::thread> served;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int connection : open_) shutdown(connection, SHUT_RDWR);  // wakes their reads
      served = std::move(served_);
    }
    for (std::thread& thread : served) thread.join();
    close(listener_);
  }

  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // True once `count` connections have been accepted (false if that takes ten seconds).
  bool AwaitConnections(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return accepted_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_ >= count; });
  }

 private:
  bool Use(const testing_support::KeyAndCertificate& identity) {
    std::unique_ptr<BIO, decltype(&BIO_free)> key_in(
        BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> certificate_in(
        BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size())),
        BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificate_in.get(), nullptr, nullptr, nullptr), X509_free);
    return context_ != nullptr && key != nullptr && certificate != nullptr &&
           SSL_CTX_use_certificate(context_.get(), certificate.get()) == 1 &&
           SSL_CTX_use_PrivateKey(context_.get(), key.get()) == 1;
  }

  // gRPC refuses a TLS peer that has not chosen "h2"; choose it when offered.
  static int SelectHttp2(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                         unsigned int in_size, void*) {
    static const unsigned char kHttp2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_size, kHttp2, sizeof(kHttp2), in, in_size) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  // Accepts connections until the listening socket is shut down; each is served on a thread of its
  // own, so a client that keeps one open does not hold up the count of the next.
  void Serve() {
    while (true) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
        open_.insert(connection);
        served_.emplace_back([this, connection] { Handshake(connection); });
      }
      accepted_changed_.notify_all();
    }
  }

  void Handshake(int connection) {
    // A client that has hung up makes OpenSSL's writes fail; they must not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, connection);
    // The client decides what the certificate is worth, and hangs up when it refuses it.
    char byte;
    if (SSL_accept(ssl) == 1) {
      while (SSL_read(ssl, &byte, 1) > 0) {
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(connection);
    close(connection);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  const std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable accepted_changed_;
  int accepted_ = 0;                // guarded by mu_
  std::set<int> open_;              // connections not yet closed; guarded by mu_
  std::vector<std::thread> served_;  // one a connection; guarded by mu_
  std::thread thread_;              // accepts; started last
};

}  // namespace fakes

#endif  // SYSSERVD_TESTS_FAKES_TLS_LISTENER_H_
