// The black-box peers a benchmark starts (the daemon among them): started
// by name or path, waited for on their port, stopped with the object.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace vexa::bench {

inline bool wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string str(unsigned v) { return std::to_string(v); }

struct Peers {
  vexa::testing::TempDir dir;
  std::vector<std::unique_ptr<vexa::testing::ChildProcess>> processes;

  std::optional<pid_t> start(std::vector<std::string> argv, std::uint16_t port) {
    if (argv[0].find('/') == std::string::npos) {
      auto path = vexa::testing::find_program(argv[0]);
      if (!path) return std::nullopt;
      argv[0] = *path;
    }
    processes.push_back(std::make_unique<vexa::testing::ChildProcess>(argv, "", dir.file(str(port) + ".err")));
    if (!vexa::testing::wait_for_tcp_port(port, std::chrono::seconds(10))) return std::nullopt;
    return processes.back()->pid();
  }
};

// tinyproxy on 127.0.0.1:port for every loopback client, quiet.
inline std::string tinyproxy_config(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         "\nListen 127.0.0.1\nAllow 127.0.0.0/8\nMaxClients 30000\nTimeout 600\nLogLevel Critical\n";
}

// danted on 127.0.0.1:port without login, CONNECT from and to loopback.
inline std::string danted_config(std::uint16_t port) {
  return "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(port) +
         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
         "user.privileged: root\nuser.unprivileged: nobody\n"
         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
}

}  // namespace vexa::bench
