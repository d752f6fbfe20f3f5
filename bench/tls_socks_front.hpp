// The far end of a daemon's `tls: true` socks5 entry: microsocks behind an
// nginx `stream { listen ssl; }` front. Its idle tunnels are the yardstick
// of the protocols carried over TLS: what a tunnel costs above it is the
// protocol's own.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "peer_processes.hpp"
#include "support/nginx_peer.hpp"
#include "support/tls_certs.hpp"

namespace vexa::bench {

struct TlsSocksFront {
  std::uint16_t port = 0;    // nginx's TLS front, once nginx runs
  std::string stream_block;  // for NginxOptions::stream_block

  // The daemon's entry named `up` to it.
  std::string entry() const {
    return "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: " + str(port) +
           ", tls: true, skip-cert-verify: true}\n";
  }
};

// microsocks started, the stream block of its front made (certificate and
// key as PEM files); none, with a line saying so, without microsocks.
inline std::optional<TlsSocksFront> start_tls_socks_front(Peers& peers, const std::string& cert,
                                                          const std::string& key) {
  const std::uint16_t socks = vexa::testing::free_tcp_port();
  if (!peers.start({"microsocks", "-i", "127.0.0.1", "-p", str(socks)}, socks)) {
    std::printf("microsocks is not installed or did not start: the tls: true socks5 baseline left out\n");
    return std::nullopt;
  }
  TlsSocksFront f;
  f.port = vexa::testing::free_tcp_port();
  f.stream_block = "  server { listen 127.0.0.1:" + str(f.port) + " ssl backlog=4096; ssl_certificate " + cert +
                   "; ssl_certificate_key " + key + "; ssl_protocols TLSv1.3; proxy_pass 127.0.0.1:" + str(socks) +
                   "; }";
  return f;
}

// The set-up of a benchmark of a protocol over TLS: the run's certificates,
// and nginx serving /files/big (`bytes`) and /files/small, with the front
// of the `tls: true` socks5 baseline in its stream block (when microsocks
// is there) and `http_servers` as given (NginxOptions).
struct TlsRelayRun {
  std::unique_ptr<vexa::testing::TestCerts> certs;
  std::optional<TlsSocksFront> front;
  std::unique_ptr<vexa::testing::NginxPeer> nginx;

  // False, with the lines saying why, when a part is missing.
  bool start(Peers& peers, std::uint64_t bytes, const std::function<std::string(const TlsRelayRun&)>& http_servers) {
    certs = vexa::testing::TestCerts::make();
    if (!certs) {
      std::printf("openssl could not make the run's certificates\nworst ratio: not measured\n");
      return false;
    }
    front = start_tls_socks_front(peers, certs->cert(), certs->key());
    nginx = vexa::testing::NginxPeer::start(vexa::testing::NginxOptions{
        .workers = 2, .stream_block = front ? front->stream_block : "", .http_servers = http_servers(*this)});
    if (!nginx || ::truncate(nginx->publish("big", "").c_str(), static_cast<off_t>(bytes)) != 0) {
      std::printf("nginx did not start\nworst ratio: not measured\n");
      return false;
    }
    nginx->publish("small", "hello\n");
    return true;
  }
};

}  // namespace vexa::bench
