// bench-vision: https through the daemon's VLESS outbound with the flow
// xtls-rprx-vision, to the in-test VLESS server (its Vision half, a thread
// per direction, each spliced between the sockets once it went direct) and
// on to an nginx `ssl` origin; all on loopback in one run:
//
//   throughput   curl -k downloading over https, 1 and 8 transfers at
//                once: Vision / DIRECT (the daemon's own) >= 0.8, Vision /
//                VLESS over TLS without the flow (same server) >= 1.5;
//                CPU seconds per GiB of the daemon printed
//
//   idle         RSS per idle tunnel after one HEAD over inner TLS 1.3
//                (OpenSSL in this process), 1000 tunnels: Vision <= 4 KiB
//                above a `tls: true` socks5 entry (to microsocks behind
//                nginx's TLS front) carrying the same, <= 24 KiB in all
//
//   bench-vision [throughput|idle] [--mib N]
//
// N MiB per transfer (default 1024); the median of three rounds, each
// round running the clients in turn. A missing peer is left out with a
// line saying so.
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "head_rate.hpp"
#include "idle_heads.hpp"
#include "openssl_tls_peers.hpp"
#include "peer_processes.hpp"
#include "proxy_bench_run.hpp"
#include "relay_clients.hpp"
#include "ss_peers.hpp"
#include "tls_socks_front.hpp"
#include "v2ray_clients.hpp"
#include "verdicts.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/vless_server.hpp"

namespace {

using vexa::bench::DownloadLeg;
using vexa::bench::kBenchUuid;
using vexa::bench::leg_ratio;
using vexa::bench::Peers;
using vexa::bench::Proxy;
using vexa::bench::str;
// The name the run's server certificate carries.
constexpr const char* kServerName = "localhost.test";

// Keep-alive HEADs over TLS 1.3 inside tunnels, each answered 200; the
// sessions are kept (their tunnels idle) until clear().
class TlsHeads {
 public:
  explicit TlsHeads(vexa::bench::OpensslTlsClient& client) : client_(client) {}

  bool operator()(int fd) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(client_.connect(fd), SSL_free);
    if (!ssl) return false;
    static constexpr char kHead[] = "HEAD /files/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!vexa::bench::ssl_write_all(ssl.get(), kHead, sizeof kHead - 1)) return false;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && head.size() < 65536) {
      if (SSL_read(ssl.get(), &c, 1) != 1) return false;
      head.push_back(c);
    }
    sessions_->push_back(std::move(ssl));
    return head.find(" 200") != std::string::npos;
  }
  void clear() { sessions_->clear(); }

 private:
  vexa::bench::OpensslTlsClient& client_;
  // Shared by the copies a measurement takes.
  std::shared_ptr<std::vector<std::unique_ptr<SSL, void (*)(SSL*)>>> sessions_ =
      std::make_shared<std::vector<std::unique_ptr<SSL, void (*)(SSL*)>>>();
};

// How the Vision sessions the server saw ended their framing, for the
// record: a switch missing means the figures are not of direct copying.
void print_switches(const vexa::testing::VlessServer& server) {
  std::map<std::string, int> ends;
  for (const auto& s : server.sessions()) {
    if (s.flow.empty()) continue;
    ends["client " + (s.client_switch.empty() ? std::string("framed") : s.client_switch) + ", server " +
         (s.server_switch.empty() ? std::string("framed") : s.server_switch)] += 1;
  }
  std::printf("    (Vision sessions:");
  for (const auto& [what, n] : ends) std::printf(" %s %d;", what.c_str(), n);
  std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
  vexa::bench::ProxyBenchRun run;
  const std::uint16_t https_port = vexa::testing::free_tcp_port();
  if (!run.start(argc, argv, {.tls_run = [&](const vexa::bench::TlsRelayRun& r) {
                   return "  server {\n    listen 127.0.0.1:" + str(https_port) +
                          " ssl backlog=4096;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " +
                          r.certs->cert() + ";\n    ssl_certificate_key " + r.certs->key() +
                          ";\n    location /files/ { root {prefix}; }\n  }\n";
                 }}))
    return 0;
  const auto& args = run.args;
  const auto& curl = run.curl;
  const std::uint64_t bytes = args.bytes();
  Peers& peers = run.peers;
  if (!vexa::testing::wait_for_tcp_port(https_port, std::chrono::seconds(10))) {
    std::printf("nginx's https server did not start\nworst ratio: not measured\n");
    return 0;
  }
  const auto& certs = run.certs;
  const auto& front = run.front;
  vexa::testing::VlessServer server(vexa::testing::VlessServerOptions{
      .user_id = *vexa::base::parse_uuid(kBenchUuid), .cert_file = certs->cert(), .key_file = certs->key()});
  if (!server.ok()) {
    std::printf("the VLESS server could not load the certificate\nworst ratio: not measured\n");
    return 0;
  }
  auto& daemons = run.daemons;
  auto vless = [&](const std::string& name, const std::string& keys) {
    return daemons.start_vexa(name,
                              "proxies:\n  - {name: up, type: vless, server: 127.0.0.1, port: " + str(server.port()) +
                                  ", uuid: " + kBenchUuid + ", tls: true, skip-cert-verify: true" + keys + "}\n",
                              "MATCH,up");
  };
  const std::string vision_keys = ", flow: xtls-rprx-vision";

  auto& verdicts = run.verdicts;
  if (args.wants("throughput")) {
    const std::string url = "https://127.0.0.1:" + str(https_port) + "/files/big";
    (void)vexa::testing::run_command({*curl, "-s", "-k", "-o", "/dev/null", url}, std::chrono::seconds(120));
    const auto direct = daemons.start_vexa("vexa-direct", "", "MATCH,DIRECT");
    const auto vision = vless("vexa-vision", vision_keys);
    const auto plain = vless("vexa-vless-tls", "");
    for (const int transfers : {1, 8}) {
      DownloadLeg legs[] = {{vision}, {direct}, {plain}};
      vexa::bench::download_rounds_of(*curl, legs, -1, url, {"-k"}, bytes, transfers, 3, peers.dir);
      const DownloadLeg &v = legs[0], &d = legs[1], &p = legs[2];
      std::printf(
          "https, %d transfer(s): Vision %.0f MB/s (%.2f CPU s/GiB), DIRECT %.0f MB/s (%.2f), VLESS+TLS %.0f MB/s "
          "(%.2f)\n",
          transfers, v.median() / 1e6, v.per_gib(v.client_cpu), d.median() / 1e6, d.per_gib(d.client_cpu),
          p.median() / 1e6, p.per_gib(p.client_cpu));
      const std::string row = str(static_cast<unsigned>(transfers)) + " transfer(s)";
      verdicts.check("Vision / DIRECT, " + row, leg_ratio(v.median(), d.median()), 0.8, true);
      verdicts.check("Vision / VLESS+TLS without flow, " + row, leg_ratio(v.median(), p.median()), 1.5, true);
    }
    print_switches(server);
  }
  if (args.wants("idle")) {
    vexa::bench::OpensslTlsClient tls_client(certs->ca(), kServerName);
    TlsHeads head(tls_client);
    const double base = front ? vexa::bench::print_idle_rss(
                                    daemons.start_vexa("vexa-socks5-tls", front->entry(), "MATCH,up"), https_port, head)
                              : -1;
    head.clear();
    const double ours = vexa::bench::print_idle_rss(vless("vexa-vision-idle", vision_keys), https_port, head);
    head.clear();
    print_switches(server);
    vexa::bench::check_idle_over_tls(verdicts, "Vision", ours, base, 4, 24);
  }

  return run.finish();
}
