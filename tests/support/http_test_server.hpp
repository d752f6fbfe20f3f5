// A small HTTP/1.1 server on 127.0.0.1 for download tests: each connection
// gets its own thread, the handler picks the raw bytes of the answer (and
// a pause before them), and the server closes the connection after writing.
// It records every request head (and who sent it) and the most connections
// it held at once.
// Making one clears the standard proxy variables of the process, so that
// the downloads of the test reach it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/worker_threads.hpp"

namespace vexa::testing {

struct ScriptedReply {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds delay{0};  // before writing
};

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedReply(const std::string& request_head)>;
  // Also given the client's address ("127.0.0.2"): for answers that depend
  // on who asks.
  using PeerHandler = std::function<ScriptedReply(const std::string& request_head, const std::string& peer_ip)>;

  explicit HttpTestServer(Handler handler);
  explicit HttpTestServer(PeerHandler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> requests() const;
  // The client address of each request, in the order of requests().
  std::vector<std::string> request_peers() const;
  std::size_t request_count() const;
  std::size_t max_concurrent() const { return max_active_.load(); }

  // A complete answer with Content-Length and the extra header lines given.
  static std::string reply(int status, const std::string& body, const std::vector<std::string>& headers = {});

 private:
  void accept_loop();
  void serve(int fd, std::string peer_ip);

  PeerHandler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> max_active_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> peers_;
  WorkerThreads connections_;
  std::thread acceptor_;
};

}  // namespace vexa::testing
