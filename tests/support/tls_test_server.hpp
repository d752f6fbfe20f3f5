// A small HTTPS/1.1 server on 127.0.0.1 for client tests: blocking OpenSSL,
// one thread per connection, keep-alive (each request head goes to the
// handler, whose bytes are written back; the connection ends when the
// handler says so or the client closes). It records every request head and
// how many connections it accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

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

  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> requests() const;
  std::size_t connections() const { return static_cast<std::size_t>(server_->accepted()); }

 private:
  void serve(int fd);

  Handler handler_;
  std::string alpn_wire_;
  std::shared_ptr<void> ctx_;  // the SSL_CTX; outlives the server's threads
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexa::testing
