// The Shadowsocks peers of the client benchmarks: bench-ss-server and
// shadowsocks-libev's ss-server for each method, and in front of them the
// daemon (a mixed port, one ss entry) or ss-local.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.hpp"
#include "daemon_memory.hpp"
#include "peer_processes.hpp"
#include "tunnel_clients.hpp"
#include "support/process.hpp"

namespace vexa::bench {

// A method, its password for every server of the run, and its classic
// twin for the 2022 ones (empty for a classic method).
struct SsMethod {
  std::string name;
  std::string password;
  std::string classic;
};

inline const std::vector<SsMethod>& ss_methods() {
  static const std::vector<SsMethod> methods{
      {"aes-128-gcm", "bench-password", ""},
      {"chacha20-ietf-poly1305", "bench-password", ""},
      // base64 of 16 and 32 key bytes.
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "aes-128-gcm"},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "chacha20-ietf-poly1305"},
  };
  return methods;
}

// Whether shadowsocks-libev's ss-local and ss-server are there; a line
// saying so when not.
inline bool libev_installed() {
  const bool have = vexa::testing::find_program("ss-local") && vexa::testing::find_program("ss-server");
  if (!have) std::printf("shadowsocks-libev is not installed: ss-local and ss-server left out\n");
  return have;
}

struct SsPeers {
  Peers& peers;
  bool have_libev = false;  // ss-server and ss-local (classic methods only)
  // ("ss-server" | "bench-ss-server", method) -> its port and pid.
  std::map<std::pair<std::string, std::string>, Proxy> servers = {};

  void start_servers() {
    for (const auto& m : ss_methods()) {
      const std::uint16_t port = vexa::testing::free_tcp_port();
      if (auto pid = peers.start({vexa::build_paths::bench_ss_server, m.name, m.password, str(port)}, port))
        servers[{"bench-ss-server", m.name}] = Proxy{"bench-ss-server", Kind::Direct, port, *pid};
      else std::printf("bench-ss-server %s did not start\n", m.name.c_str());
      if (!have_libev || !m.classic.empty()) continue;
      const std::uint16_t lport = vexa::testing::free_tcp_port();
      if (auto pid =
              peers.start({"ss-server", "-s", "127.0.0.1", "-p", str(lport), "-k", m.password, "-m", m.name}, lport))
        servers[{"ss-server", m.name}] = Proxy{"ss-server", Kind::Direct, lport, *pid};
    }
  }

  // The daemon (this build's, or `binary`) with a mixed port, `proxies`
  // (YAML lines) and one rule.
  std::optional<Proxy> start_vexa(const std::string& name, const std::string& proxies, const std::string& rule,
                                  const std::string& binary = vexa::build_paths::vexa_binary) {
    const std::uint16_t port = vexa::testing::free_tcp_port();
    const std::string config = peers.dir.file(name + ".yaml");
    std::ofstream(config) << "allow-lan: false\nipv6: false\ngeo-auto-update: false\ndns:\n  enable: false\n"
                             "listeners:\n  - {name: l, type: mixed, listen: 127.0.0.1, port: "
                          << port << ", udp: false}\n"
                          << proxies << "rules:\n  - " << rule << "\n";
    auto argv = daemon_argv(binary);
    argv.insert(argv.end(), {"-f", config});
    auto pid = peers.start(std::move(argv), port);
    if (!pid) std::printf("vexa %s did not start\n", name.c_str());
    return pid ? std::optional(Proxy{name, Kind::Socks5, port, *pid}) : std::nullopt;
  }

  // The daemon in front of `server` with method `m`.
  std::optional<Proxy> vexa_to(const std::string& server, const SsMethod& m,
                               const std::string& binary = vexa::build_paths::vexa_binary) {
    const auto s = servers.find({server, m.name});
    if (s == servers.end()) return std::nullopt;
    const std::string type = m.classic.empty() ? "ss" : "ss2022";
    const bool own = binary == vexa::build_paths::vexa_binary;
    return start_vexa("vexa-" + m.name + "-" + server + (own ? "" : "-baseline"),
                      "proxies:\n  - {name: up, type: " + type + ", server: 127.0.0.1, port: " + str(s->second.port) +
                          ", cipher: " + m.name + ", password: '" + m.password + "'}\n",
                      "MATCH,up", binary);
  }

  // ss-local in front of `server`; none for a 2022 method.
  std::optional<Proxy> ss_local_to(const std::string& server, const SsMethod& m) {
    const auto s = servers.find({server, m.name});
    if (!have_libev || !m.classic.empty() || s == servers.end()) return std::nullopt;
    const std::uint16_t port = vexa::testing::free_tcp_port();
    auto pid = peers.start({"ss-local", "-s", "127.0.0.1", "-p", str(s->second.port), "-b", "127.0.0.1", "-l",
                            str(port), "-k", m.password, "-m", m.name},
                           port);
    return pid ? std::optional(Proxy{"ss-local", Kind::Socks5, port, *pid}) : std::nullopt;
  }
};

}  // namespace vexa::bench
