// What a benchmark of a proxy protocol against the peers' clients sets up
// before its first row and takes down after its last: the arguments,
// curl, the programs the run cannot do without, the run's certificates,
// nginx serving /files/big and /files/small, the daemons and the verdicts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peer_processes.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tls_socks_front.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::bench {

struct ProxyBenchSetup {
  std::uint64_t default_mib = 1024;
  // Programs beside curl that the run cannot do without.
  std::vector<std::string> programs = {};
  // The run's certificates (certs).
  bool certs = false;
  // Set: the certificates, the `tls: true` socks5 front and nginx with
  // these servers (TlsRelayRun::start); unset: a plain nginx.
  std::optional<std::function<std::string(const TlsRelayRun&)>> tls_run = std::nullopt;
};

// The base holds the certificates, the front and nginx (`certs`, `front`,
// `nginx`); of a plain run only nginx, and the certificates when asked.
struct ProxyBenchRun : TlsRelayRun {
  RelayArgs args;
  std::optional<std::string> curl;
  Peers peers;
  SsPeers daemons{peers};
  Verdicts verdicts;
  std::uint16_t nginx_port = 0;

  // False, with the lines saying why, when a part is missing.
  bool start(int argc, char** argv, const ProxyBenchSetup& setup) {
    args = RelayArgs::parse(argc, argv, setup.default_mib);
    curl = relay_bench_start();
    if (!curl) return false;
    for (const std::string& program : setup.programs) {
      if (vexa::testing::find_program(program)) continue;
      std::printf("%s is not installed\nworst ratio: not measured\n", program.c_str());
      return false;
    }
    if (setup.tls_run) {
      if (!TlsRelayRun::start(peers, args.bytes(), *setup.tls_run)) return false;
    } else {
      if (setup.certs) {
        certs = vexa::testing::TestCerts::make();
        if (!certs) {
          std::printf("openssl could not make the run's certificates\nworst ratio: not measured\n");
          return false;
        }
      }
      nginx = nginx_with_big_file(args.bytes());
      if (!nginx) return false;
      nginx->publish("small", "hello\n");
    }
    nginx_port = nginx->http_port();
    return true;
  }

  // Every peer stopped, nginx too.
  void stop() {
    peers.processes.clear();
    nginx.reset();
  }

  // The last line of a run, after stop(); main's exit status.
  int finish() {
    stop();
    verdicts.print_worst();
    return 0;
  }
};

}  // namespace vexa::bench
