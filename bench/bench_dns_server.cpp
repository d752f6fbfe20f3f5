// bench-dns-server: the daemon's DNS server against a caching unbound, in
// one run on loopback. U1, an unbound, is the authority of 1,000 names
// (TTL 3600); U2, an unbound with the same number of threads, caches and
// forwards to U1; vexa forwards to U1. For N = 1 and 4 threads (unbound's
// num-threads with so-reuseport; VEXA_WORKER_THREADS), dnsperf measures:
//
//   cold     each name once, nothing cached: queries per second and the
//            queries that reached U1
//   cached   UDP, warm, for a fixed time: queries per second and the mean
//            latency
//   tcp      the same over TCP, with the bench's own generator: the daemon
//            closes a connection after its 128th answer, so every
//            connection reconnects after 128 queries, for both servers
//            alike (dnsperf kept pipelining on the closed connection and
//            counted timeouts)
//   fake-ip  vexa in fake-ip mode over 65,000 names, against U2's cached
//            figure
//
// First the daemon's idle RSS on the example configuration with and
// without a `dns:` section listening on loopback.
//
// Each figure is printed with its ratio to U2 and its bound; the last line
// names the worst ratio. Arguments: seconds per timed run (10) and rounds
// (2; the best round of each server counts, as other work on the machine
// moves single runs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/server.hpp"
#include "dns_peers.hpp"
#include "tcp_dns_load.hpp"

namespace {

using namespace vexa::bench::dns;
namespace testing = vexa::testing;

constexpr std::size_t kNames = 1000;
constexpr std::size_t kFakeNames = 65000;

struct Worst {
  std::string name;
  double margin = 1e9;  // ratio over its bound (or bound over ratio); below 1 misses
  void add(const std::string& what, double margin_value) {
    if (margin_value < margin) {
      margin = margin_value;
      name = what;
    }
  }
};

// Higher is better: bound is the least ratio that passes.
void ratio_at_least(Worst& worst, const std::string& what, double vexa, double base, double bound) {
  const double r = base > 0 ? vexa / base : 0;
  std::printf("%-40s vexa %10.0f  unbound %10.0f  ratio %.2f (>= %.2f %s)\n", what.c_str(), vexa, base, r, bound,
              r >= bound ? "met" : "NOT met");
  worst.add(what, bound > 0 ? r / bound : r);
}

// Lower is better: bound is the largest ratio that passes.
void ratio_at_most(Worst& worst, const std::string& what, double vexa, double base, double bound) {
  const double r = base > 0 ? vexa / base : 1e9;
  std::printf("%-40s vexa %10.3f  unbound %10.3f  ratio %.2f (<= %.2f %s)\n", what.c_str(), vexa * 1e3, base * 1e3, r,
              bound, r <= bound ? "met" : "NOT met");
  worst.add(what, r > 0 ? bound / r : 1e9);
}

// The best of `rounds` runs of `one()`.
template <class One>
auto best_of(int rounds, One one) {
  decltype(one()) best;
  for (int i = 0; i < rounds; ++i) {
    const auto r = one();
    if (r.ok && r.qps > best.qps) best = r;
  }
  return best;
}

PerfRun best_of(std::uint16_t port, const std::string& file, const PerfOptions& o, int rounds) {
  return best_of(rounds, [&] { return dnsperf(port, file, o); });
}

// The generator's share: enough senders and queries in flight to keep N
// server threads busy, the same for both servers.
PerfOptions load(unsigned n, unsigned seconds, const std::string& mode) {
  PerfOptions o;
  o.mode = mode;
  o.seconds = seconds;
  o.threads = std::min(n, 2u) + (n > 1 ? 1 : 0);
  o.clients = 4 * n;
  o.outstanding = 100 * n;
  return o;
}

void run_threads(unsigned n, unsigned seconds, int rounds, Worst& worst) {
  std::printf("--- %u thread(s)\n", n);
  auto u1 = Unbound::start({.threads = n, .names = kNames});
  if (!u1) return;
  auto u2 = Unbound::start({.threads = n, .forward_to = u1->port});
  if (!u2) return;
  const std::uint16_t vexa_port = testing::free_dual_loopback_port();
  auto vexa = Daemon::start(dns_document(vexa_port, u1->port), n, "vexa started");
  if (!vexa) return;

  testing::TempDir dir;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back(bench_name(i));
  const std::string file = write_query_file(dir, "names.txt", names);

  // Cold: every name once; what reached the authority tells whether equal
  // questions were joined and answers kept.
  PerfOptions once = load(n, 0, "udp");
  double before = u1->queries();
  const PerfRun cold_u2 = dnsperf(u2->port, file, once);
  const double upstream_u2 = u1->queries() - before;
  before = u1->queries();
  const PerfRun cold_vexa = dnsperf(vexa_port, file, once);
  const double upstream_vexa = u1->queries() - before;
  std::printf("%-40s vexa %10.0f  unbound %10.0f  ratio %.2f (printed only)\n", "cold names, queries/s", cold_vexa.qps,
              cold_u2.qps, cold_u2.qps > 0 ? cold_vexa.qps / cold_u2.qps : 0);
  std::printf("%-40s vexa %10.0f  unbound %10.0f  (of %zu names)\n", "cold names, queries reaching U1", upstream_vexa,
              upstream_u2, kNames);

  const std::string tag = " (N=" + std::to_string(n) + ")";
  const double u1_before_cached = u1->queries();
  const PerfRun cached_u2 = best_of(u2->port, file, load(n, seconds, "udp"), rounds);
  const PerfRun cached_vexa = best_of(vexa_port, file, load(n, seconds, "udp"), rounds);
  ratio_at_least(worst, "cached UDP queries/s" + tag, cached_vexa.qps, cached_u2.qps, 1.0);
  ratio_at_most(worst, "cached UDP mean latency ms" + tag, cached_vexa.mean_latency_s, cached_u2.mean_latency_s, 1.0);
  std::printf("%-40s vexa lost %.0f of %.0f, unbound lost %.0f of %.0f; U1 asked %.0f times meanwhile\n",
              ("cached UDP losses" + tag).c_str(), cached_vexa.lost, cached_vexa.completed + cached_vexa.lost,
              cached_u2.lost, cached_u2.completed + cached_u2.lost, u1->queries() - u1_before_cached);

  const PerfOptions shape = load(n, seconds, "tcp");
  const TcpLoad tcp{.threads = shape.threads,
                    .connections = shape.clients,
                    .window = shape.outstanding / shape.clients,
                    .per_connection = static_cast<unsigned>(vexa::dns::kTcpQueriesPerConnection),
                    .duration = std::chrono::seconds(seconds)};
  const TcpLoadRun tcp_u2 = best_of(rounds, [&] { return tcp_dns_load(u2->port, names, tcp); });
  const TcpLoadRun tcp_vexa = best_of(rounds, [&] { return tcp_dns_load(vexa_port, names, tcp); });
  ratio_at_least(worst, "cached TCP queries/s" + tag, tcp_vexa.qps, tcp_u2.qps, 0.8);
  std::printf("%-40s vexa %.3f ms, lost %.0f, %.0f connects; unbound %.3f ms, lost %.0f, %.0f connects\n",
              ("cached TCP latency, losses" + tag).c_str(), tcp_vexa.mean_latency_s * 1e3, tcp_vexa.lost,
              tcp_vexa.connects, tcp_u2.mean_latency_s * 1e3, tcp_u2.lost, tcp_u2.connects);

  vexa.reset();
  const std::uint16_t fake_port = testing::free_dual_loopback_port();
  auto fake = Daemon::start(dns_document(fake_port, u1->port,
                                         "  enhanced-mode: fake-ip\n"
                                         "  fake-ip-range: 198.18.0.1/16\n"),
                            n, "vexa started");
  if (!fake) return;
  std::vector<std::string> fake_names;
  for (std::size_t i = 0; i < kFakeNames; ++i) fake_names.push_back("f" + std::to_string(i) + ".fake." + kZone);
  const std::string fake_file = write_query_file(dir, "fake.txt", fake_names);
  const PerfRun fake_vexa = best_of(fake_port, fake_file, load(n, seconds, "udp"), rounds);
  ratio_at_least(worst, "fake-ip 65,000 names queries/s" + tag, fake_vexa.qps, cached_u2.qps, 1.0);
}

// The example configuration with its mixed port moved to a free one, and
// with or without a `dns:` section answering on loopback.
std::string example_document(bool dns, std::uint16_t upstream) {
  std::string doc = testing::read_file(vexa::build_paths::example_config);
  const auto replace_line = [&](const std::string& from, const std::string& to) {
    const auto at = doc.find(from);
    if (at == std::string::npos) return;
    doc.replace(at, doc.find('\n', at) - at, to);
  };
  replace_line("mixed-port:", "mixed-port: " + std::to_string(testing::free_dual_loopback_port()));
  const auto section = doc.find("dns:\n  enable: false\n");
  if (section != std::string::npos) doc.erase(section, std::string("dns:\n  enable: false\n").size());
  if (dns) {
    const std::string up = "127.0.0.1:" + std::to_string(upstream);
    doc += "dns:\n  enable: true\n  ipv6: false\n  listen: 127.0.0.1:" +
           std::to_string(testing::free_dual_loopback_port()) + "\n  nameserver: [" + up + "]\n";
  }
  return doc;
}

// Idle RSS of the daemon (default worker threads) two seconds after its
// banner, best of three starts.
long idle_rss_kib(bool dns, std::uint16_t upstream) {
  long best = -1;
  for (int i = 0; i < 3; ++i) {
    auto d = Daemon::start(example_document(dns, upstream), 0, "vexa started");
    if (!d) return -1;
    std::this_thread::sleep_for(2s);
    const long rss = d->rss_kib();
    if (best < 0 || rss < best) best = rss;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (!find_program("dnsperf") || !find_program("unbound") || !find_program("unbound-control")) {
    std::printf("dnsperf, unbound or unbound-control is not installed: skipped\n");
    return 0;
  }
  vexa::bench::raise_fd_limit(65536);
  Worst worst;
  {
    // The upstream is never asked: nothing queries the idle daemon.
    const std::uint16_t upstream = testing::free_dual_loopback_port();
    const long off = idle_rss_kib(false, upstream);
    const long on = idle_rss_kib(true, upstream);
    const long above = on - off;
    std::printf("%-40s DNS off %ld KiB, DNS on %ld KiB: %ld KiB above (<= 512 %s)\n", "idle RSS, example configuration",
                off, on, above, off > 0 && on > 0 && above <= 512 ? "met" : "NOT met");
    worst.add("idle RSS with DNS on", above > 0 ? 512.0 / static_cast<double>(above) : 1e9);
  }
  for (const unsigned n : {1u, 4u}) run_threads(n, seconds, rounds, worst);
  std::printf("worst ratio over its bound: %.2f (%s)\n", worst.margin, worst.name.c_str());
  return 0;
}
