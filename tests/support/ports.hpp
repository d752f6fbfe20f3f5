// Loopback ports for tests: whether one can be taken right now, for tests
// that check a listener has given its port back (a connect could succeed on
// its own: a client whose ephemeral port is the one it dials connects to
// itself), and one free for both UDP and TCP.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace vexa::testing {

// A socket of `type` bound to the IPv4 `address`:`port` with SO_REUSEADDR;
// -1 when it cannot be bound.
inline int bind_reusable(int type, const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds 127.0.0.1:port with SO_REUSEADDR (and listens, for SOCK_STREAM),
// then lets it go again.
inline bool can_bind_loopback(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = bind_reusable(type, "127.0.0.1", port);
  if (fd < 0) return false;
  const bool ok = type != SOCK_STREAM || ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out on its own (bind to 0, connect).
inline std::uint16_t ephemeral_range_start() {
  unsigned low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return static_cast<std::uint16_t>(low);
}

// A loopback port that was free for both UDP and TCP a moment ago (DNS
// peers serve both on one port). It is drawn below the ephemeral range:
// there a connect of another test, run at the same time, cannot be given
// it before the listener it is meant for binds it.
inline std::uint16_t free_dual_loopback_port() {
  static const std::uint16_t top = ephemeral_range_start();
  constexpr std::uint16_t kBottom = 10000;
  thread_local std::mt19937 pick{std::random_device{}()};
  for (;;) {
    std::uint16_t p = 0;
    if (top > kBottom + 1000) {
      p = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(kBottom, top - 1u)(pick));
    } else {
      // A range that leaves no room below: the kernel's pick, as before.
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      ::close(fd);
      p = ntohs(sa.sin_port);
    }
    if (can_bind_loopback(p, SOCK_STREAM) && can_bind_loopback(p, SOCK_DGRAM)) return p;
  }
}

// Whether process `pid` holds a socket listening on TCP `port` (IPv4 or
// IPv6, any address). A client that retries its connect while a server
// starts may otherwise reach whoever else listens there: a server of
// another test that drew the same port, while the one meant for it failed
// to bind and exited.
inline bool process_listens_on(pid_t pid, std::uint16_t port) {
  std::set<unsigned long> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    if (std::fgets(line, sizeof line, f) == nullptr) {  // the column names
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char local[128];
      unsigned state = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon == nullptr || state != 0x0A) continue;  // 0x0A: LISTEN
      if (std::strtoul(colon + 1, nullptr, 16) == port) listening.insert(inode);
    }
    std::fclose(f);
  }
  if (listening.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && listening.contains(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace vexa::testing
