// Two origins on 127.0.0.1 for download tests that a scripted reply cannot
// serve: one whose body of any size is made as it is sent, and one that
// never answers. Making one clears the standard proxy variables of the
// process, so that the downloads of the test reach it directly.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vexa::testing {

inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
}

inline std::string read_head(int fd) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

// Answers every GET with `size` bytes made as they are sent, never held:
// with a Content-Length, or chunked without one. A client that stops
// reading ends the answer.
class GeneratedBodyOrigin {
 public:
  GeneratedBodyOrigin(std::uint64_t size, bool chunked)
      : server_([size, chunked](int fd) {
          (void)read_head(fd);
          testing::write_all(fd, chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
          const std::string block(64 * 1024, 'r');
          for (std::uint64_t left = size; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            std::string piece = block.substr(0, n);
            if (chunked) {
              char size_line[24];
              std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
              piece = size_line + piece + "\r\n";
            }
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
            left -= n;
          }
          if (chunked) testing::write_all(fd, "0\r\n\r\n");
        }) {
    clear_proxy_environment();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/list"; }

 private:
  testing::Server server_;
};

// Takes a request and never answers; counts the connections whose client
// has closed them, and how long each was held open after its request.
class SilentOrigin {
 public:
  SilentOrigin()
      : server_([this](int fd) {
          timeval limit{60, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          (void)read_head(fd);
          const auto asked = std::chrono::steady_clock::now();
          ++waiting_;
          char c = 0;
          while (::recv(fd, &c, 1, 0) > 0) {
          }
          {
            std::lock_guard lock(mutex_);
            held_.push_back(std::chrono::steady_clock::now() - asked);
          }
          --waiting_;
          ++closed_;
        }) {
    clear_proxy_environment();
  }
  std::string url(const std::string& path = "/list") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  int waiting() const { return waiting_.load(); }
  int closed() const { return closed_.load(); }
  // In the order the clients closed them.
  std::vector<std::chrono::steady_clock::duration> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::atomic<int> waiting_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::duration> held_;
  testing::Server server_;
};

}  // namespace vexa::testing
