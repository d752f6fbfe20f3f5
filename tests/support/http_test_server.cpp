/*
 * Accepts loopback connections on one thread and answers each on a thread of its own with the
 * bytes the handler returns. The constructor binds and listens before it starts the acceptor;
 * serve() then reads one request head, records it under the mutex, asks the handler, writes and
 * closes. The accessors copy under that same mutex, so a test may call them while connections are
 * still running.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vexa::testing {

// Wraps the handler in one that drops the peer address, so that serve() has a single form to call.
HttpTestServer::HttpTestServer(Handler handler)
    : HttpTestServer(PeerHandler(
          [handler = std::move(handler)](const std::string& head, const std::string&) { return handler(head); })) {}

HttpTestServer::HttpTestServer(PeerHandler handler) : handler_(std::move(handler)) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"})
    ::unsetenv(name);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr still has port 0 here, so the kernel picks a free port and getsockname writes it back
  // into addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test http server: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last: if the throw above left a running thread behind, destroying it unjoined would
  // end the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stop_ = true;
  // The acceptor is joined first, so that no new connection can start once join_all() is waiting.
  acceptor_.join();
  ::close(listen_fd_);
  connections_.join_all();
}

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpTestServer::request_peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::string HttpTestServer::reply(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + body;
}

void HttpTestServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for stop_ to be noticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    connections_.start([this, fd, peer_ip = std::string(ip)] { serve(fd, peer_ip); });
  }
}

void HttpTestServer::serve(int fd, std::string peer_ip) {
  const std::size_t now = ++active_;
  // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2,
  // another thread storing 4 first makes seen 4 and ends the loop.
  for (std::size_t seen = max_active_.load(); now > seen && !max_active_.compare_exchange_weak(seen, now);) {
  }
  std::string head;
  char buf[4096];
  // A head cut short by the size limit, 5 s of silence or a close is still recorded and handed to
  // the handler.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
    peers_.push_back(peer_ip);
  }
  // Called without the mutex, so a handler may itself call requests(); handlers of several
  // connections can run at the same time.
  const ScriptedReply reply = handler_(head, peer_ip);
  // Sleeps in slices so that stop_ cuts a long delay short: 50 ms runs as 20, 20 and 10.
  for (auto left = reply.delay; left.count() > 0 && !stop_; left -= std::chrono::milliseconds(20))
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
  std::size_t done = 0;
  while (done < reply.bytes.size()) {
    const ssize_t n = ::send(fd, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Counted out before the close, so a client that reads to the end and then reconnects does not
  // overlap with itself in max_active_.
  --active_;
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vexa::testing
