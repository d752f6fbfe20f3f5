// A small HTTPS/1.1 server on 127.0.0.1 for client tests: blocking OpenSSL,
// one thread per connection, keep-alive (each request head goes to the
// handler, whose bytes are written back; the connection ends when the
// handler says so or the client closes). It records every request head and
// how many connections it accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testing {

struct TlsReply {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds delay{0};  // before writing
  bool close_after = false;
};

class TlsTestServer {
 public:
  using Handler = std::function<TlsReply(const std::string& request_head)>;

  // `alpn`: the protocols the server accepts, in its order of preference
  // (empty: it ignores ALPN).
  TlsTestServer(const std::string& cert, const std::string& key, std::vector<std::string> alpn, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  std::size_t connections() const { return accepted_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::string alpn_wire_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vexa::testing
