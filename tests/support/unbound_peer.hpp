// Debian's unbound as a black-box DNS peer on 127.0.0.1: one port for UDP
// and TCP, nothing to recurse to (every zone not served locally is
// refused), the caller's local zones and data on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::testing {

class UnboundPeer {
 public:
  // `server_lines`: more lines of the "server:" clause (local-zone,
  // local-data, ...), each indented and ending in a newline. Null when
  // unbound is not installed. Poll it before use: it takes a moment to
  // come up.
  static std::unique_ptr<UnboundPeer> start(const std::string& server_lines) {
    const auto unbound = find_program("unbound");
    if (!unbound) return nullptr;
    auto u = std::unique_ptr<UnboundPeer>(new UnboundPeer);
    u->port = free_dual_loopback_port();
    write_file(u->dir.file("unbound.conf"),
               "server:\n"
               "  interface: 127.0.0.1\n"
               "  port: " +
                   std::to_string(u->port) +
                   "\n"
                   "  do-daemonize: no\n"
                   "  username: \"\"\n"
                   "  chroot: \"\"\n"
                   "  directory: \"" +
                   u->dir.path() +
                   "\"\n"
                   "  pidfile: \"" +
                   u->dir.file("unbound.pid") +
                   "\"\n"
                   "  use-syslog: no\n"
                   "  logfile: \"\"\n"
                   "  do-ip6: no\n"
                   "  access-control: 127.0.0.0/8 allow\n"
                   "  local-zone: \".\" refuse\n" +
                   server_lines);
    u->process = std::make_unique<ChildProcess>(
        std::vector<std::string>{*unbound, "-d", "-c", u->dir.file("unbound.conf")}, "", u->dir.file("err.log"));
    return u;
  }

  std::string error_log() const { return read_file(dir.file("err.log")); }

  std::uint16_t port = 0;
  TempDir dir;
  std::unique_ptr<ChildProcess> process;

 private:
  UnboundPeer() = default;
};

}  // namespace vexa::testing
