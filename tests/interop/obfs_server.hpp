// simple-obfs's obfs-server for the interop tests, in front of a local
// server, on a free port, stopped by its pid. A client that shows no
// disguise is sent to a refusing port, so only a disguised stream gets
// through.
#pragma once

#include <memory>
#include <string>

#include "interop/proxy_peers.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/refusing_port.hpp"

namespace vexa::testing {

// obfs-server in one mode in front of `forward`, started on a free port
// and stopped by its pid.
class ObfsServer {
 public:
  static std::unique_ptr<ObfsServer> start(const std::string& mode, std::uint16_t forward) {
    const auto program = find_program("obfs-server");
    if (!program) return nullptr;
    std::unique_ptr<ObfsServer> s(new ObfsServer());
    s->port_ = free_tcp_port();
    s->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{*program, "-s", "127.0.0.1", "-p", std::to_string(s->port_), "--obfs", mode, "-r",
                                 loopback(forward), "--failover", loopback(s->refusing_.port())},
        s->dir_.file("out"), s->dir_.file("err"), std::string(), true);
    if (!wait_for_tcp_port(s->port_, std::chrono::seconds(10))) return nullptr;
    return s;
  }
  ~ObfsServer() {
    if (process_) process_->stop();
  }
  std::uint16_t port() const { return port_; }
  std::string output() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

 private:
  ObfsServer() = default;
  TempDir dir_;
  RefusingPort refusing_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace vexa::testing
