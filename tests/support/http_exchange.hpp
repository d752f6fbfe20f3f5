// A raw HTTP/1.1 client for tests: sends exactly the bytes a test writes
// to a loopback port and reads the whole answer (the server closes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::testing {

struct Reply {
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

inline Reply parse_reply(std::string raw) {
  Reply r;
  r.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  const auto space = raw.find(' ');
  if (raw.size() < 12 || end == std::string::npos || space > end) return r;
  r.protocol = raw.substr(0, space);
  r.status = std::atoi(raw.c_str() + space + 1);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const auto line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(name, value);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// A TCP connection to 127.0.0.1:`port` whose reads give up after
// `read_limit_s`; -1 when the connect fails.
inline int connect_loopback(std::uint16_t port, long read_limit_s = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{read_limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends `request` and reads until the server closes (or 10 s pass).
inline std::string exchange_raw(std::uint16_t port, const std::string& request, std::size_t stop_after = 0) {
  const int fd = connect_loopback(port);
  std::string out;
  if (fd >= 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[16384];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (stop_after && out.size() >= stop_after) break;
    }
    ::close(fd);
  }
  return out;
}

// One request with "connection: close"; `extra` are header lines.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extra = {}, const std::string& body = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  if (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST")
    req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parse_reply(exchange_raw(port, req));
}

}  // namespace vexa::testing
