// This process's descriptors as the kernel sees them: which are open, their
// flags and socket options, and the socket under a kernel connection.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <set>

#include "io/conn.hpp"

namespace vexa::testing {

inline bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
inline bool fd_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// An int socket option; -2 when getsockopt fails (no option reads so).
inline int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -2;
  return v;
}

inline void set_int_option(int fd, int level, int name, int v) { ::setsockopt(fd, level, name, &v, sizeof v); }

inline std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    ::closedir(dir);
  }
  return fds;
}

// Descriptors opened since `before` (the directory listing's own one is gone
// again by the time it returns).
inline std::set<int> new_fds(const std::set<int>& before) {
  std::set<int> added;
  for (int fd : open_fds()) {
    if (!before.contains(fd)) added.insert(fd);
  }
  return added;
}

inline std::size_t open_descriptors() { return open_fds().size(); }

// The socket under a kernel connection; -1 for a connection without one.
inline int fd_of(io::StreamConn& conn) {
  auto* k = conn.kernel_stream();
  return k ? k->native_handle() : -1;
}

}  // namespace vexa::testing
