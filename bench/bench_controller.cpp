// bench-controller: the daemon's controller with up to 10k idle SOCKS5
// tunnels open through it (rules MATCH,DIRECT, to nginx), all on loopback:
//
//   version      wrk -c 64 on GET /version against nginx's `return 200` of
//                the same body (target: at least 0.8x)
//   connections  GET /connections against nginx serving the same bytes as
//                a file (target: at most 3x); bytes per record
//   memory       the daemon's peak RSS over the GET /connections above,
//                less its RSS before the first one, against the document
//                (target: at most 1.5x); the same for RssAnon, sampled
//   serialise    the snapshot and its document in process, against
//                nlohmann-json building and dumping the same document
//                (target: at least 3x faster)
//   setup        p99 of a SOCKS5 tunnel's setup while a WebSocket client
//                watches /connections?interval=250, against without
//                (target: at most 1.1x)
//
// The daemon and nginx get two workers each. The tunnel count is 10k or
// what the descriptor limit lets the daemon hold (two per tunnel).
//
// An argument names the one section to run (version, connections, which
// includes memory, serialise or setup). VEXA_BENCH_DAEMON names another
// daemon binary to measure, so that two builds can be run in turns.
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "controller/connections_json.hpp"
#include "controller/json.hpp"
#include "loopback_sockets.hpp"
#include "proc_status.hpp"
#include "process_tree.hpp"
#include "statistic/tracker.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bench::connect_from;
using vexa::bench::no_linger;
using vexa::bench::read_head;
using vexa::bench::write_all;

const std::string kVersionBody = "{\"nuvo\":true,\"version\":\"1.10.0\"}\n";
const std::string kAuth = "Authorization: Bearer s3cr3t";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One GET with "connection: close"; the whole answer, head included.
std::string fetch(std::uint16_t port, const std::string& target, bool auth) {
  const int fd = connect_from(1, port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (auth) req += kAuth + "\r\n";
  req += "\r\n";
  std::string out;
  if (write_all(fd, req.data(), req.size())) {
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
      out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The median time of `runs` whole GETs.
double fetch_seconds(std::uint16_t port, const std::string& target, bool auth, int runs, std::size_t& size) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    size = fetch(port, target, auth).size();
    t.push_back(seconds_since(t0));
  }
  return median(t);
}

// Requests per second from wrk's summary, or 0.
double wrk_rate(const std::string& wrk, std::uint16_t port, const std::string& path, bool auth) {
  std::vector<std::string> argv = {wrk, "-t", "2", "-c", "64", "-d", "5s"};
  if (auth) argv.insert(argv.end(), {"-H", kAuth});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto r = vexa::testing::run_command(argv, 30s);
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) return 0;
  if (r.out.find("Non-2xx") != std::string::npos) return 0;
  return std::stod(m[1]);
}

// The highest RssAnon of `pid` seen while it lives, read every millisecond:
// a check on VmHWM that counts the heap alone (no code pages touched).
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), vexa::bench::status_kib(pid, "RssAnon:"));
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~RssSampler() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Seconds from connect to the SOCKS5 CONNECT reply; the tunnel is reset
// right after. Negative when it failed.
double setup_once(std::uint16_t socks, std::uint16_t origin, int source) {
  const auto t0 = Clock::now();
  const int fd = connect_from(source, socks);
  if (fd < 0) return -1;
  const bool ok = vexa::bench::socks5_connect(fd, origin);
  const double t = seconds_since(t0);
  no_linger(fd);
  ::close(fd);
  return ok ? t : -1;
}

std::vector<double> setup_times(std::uint16_t socks, std::uint16_t origin, std::chrono::seconds window) {
  std::vector<double> out;
  const auto end = Clock::now() + window;
  for (int i = 0; Clock::now() < end; ++i) {
    const double t = setup_once(socks, origin, 2 + i % 250);
    if (t >= 0) out.push_back(t);
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

// A WebSocket client on /connections?interval=250 that reads and drops
// every frame until stopped; counts the bytes.
class ConnectionsWatcher {
 public:
  explicit ConnectionsWatcher(std::uint16_t api) {
    fd_ = connect_from(1, api);
    const std::string req =
        "GET /connections?interval=250 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto head = write_all(fd_, req.data(), req.size()) ? read_head(fd_) : std::nullopt;
    ok_ = head && head->starts_with("HTTP/1.1 101");
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) bytes_ += static_cast<std::uint64_t>(n);
        if (n == 0) break;
      }
    });
  }
  ~ConnectionsWatcher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// ---- In process: the snapshot and its document against nlohmann-json ----

class IdleTracker final : public vexa::statistic::Tracker {
 public:
  explicit IdleTracker(vexa::statistic::TrackerInfoPtr info) : Tracker(std::move(info)) {}
  std::string debug() const override { return "IdleTracker"; }
  vexa::base::Result<> close() override { return {}; }
};

// A record as a SOCKS5 tunnel to nginx gets it.
vexa::statistic::TrackerInfoPtr socks_record(int i, std::uint16_t origin) {
  using vexa::base::IpAddr;
  vexa::constant::Metadata md;
  md.network = vexa::constant::NetworkKind::Tcp;
  md.type = vexa::constant::InboundType::Socks5;
  md.source_ip = IpAddr::v4(127, 0, 0, static_cast<std::uint8_t>(2 + i % 250));
  md.source_port = static_cast<std::uint16_t>(20000 + i);
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = origin;
  md.inbound_ip = IpAddr::v4(127, 0, 0, 1);
  md.inbound_port = 7891;
  md.inbound_name = "socks";
  md.remote_destination = "127.0.0.1";
  auto info = std::make_shared<vexa::statistic::TrackerInfo>(std::move(md));
  info->id_chars = vexa::statistic::new_uuid_v4();
  info->start = 1765000000 + i;
  info->chains = {"DIRECT"};
  info->rule = "Match";
  return info;
}

std::string nlohmann_document(const vexa::statistic::TrackerManager& tracker) {
  using vexa::constant::Metadata;
  using vexa::constant::to_string;
  using J = nlohmann::ordered_json;
  const auto snap = tracker.snapshot();
  J doc;
  doc["downloadTotal"] = static_cast<std::int64_t>(snap.download_total);
  doc["uploadTotal"] = static_cast<std::int64_t>(snap.upload_total);
  J list = J::array();
  for (const auto& info : snap.connections) {
    const auto& md = info->metadata;
    const auto& rare = md.rare();
    auto geo = [](const std::optional<std::vector<std::string>>& v) { return v ? J(*v) : J(nullptr); };
    J m;
    m["network"] = to_string(md.network);
    m["type"] = to_string(md.type);
    m["sourceIP"] = Metadata::ip_text(md.source_ip);
    m["destinationIP"] = Metadata::ip_text(md.destination_ip);
    m["sourceGeoIP"] = geo(rare.source_geo_ip);
    m["destinationGeoIP"] = geo(rare.destination_geo_ip);
    m["sourceIPASN"] = rare.source_ip_asn;
    m["destinationIPASN"] = rare.destination_ip_asn;
    m["sourcePort"] = std::to_string(md.source_port);
    m["destinationPort"] = std::to_string(md.destination_port);
    m["inboundIP"] = Metadata::ip_text(md.inbound_ip);
    m["inboundPort"] = std::to_string(md.inbound_port);
    m["inboundName"] = md.inbound_name;
    m["inboundUser"] = rare.inbound_user;
    m["host"] = md.host;
    m["dnsMode"] = to_string(md.dns_mode);
    m["uid"] = static_cast<std::uint64_t>(md.uid);
    m["process"] = rare.process;
    m["processPath"] = rare.process_path;
    m["specialProxy"] = rare.special_proxy;
    m["specialRules"] = rare.special_rules;
    m["remoteDestination"] = md.remote_destination;
    m["dscp"] = static_cast<std::uint64_t>(md.dscp);
    m["sniffHost"] = rare.sniff_host;
    J c;
    c["id"] = std::string(info->id());
    c["metadata"] = std::move(m);
    c["upload"] = static_cast<std::int64_t>(info->upload.load());
    c["download"] = static_cast<std::int64_t>(info->download.load());
    c["start"] = vexa::controller::format_rfc3339(vexa::controller::utc_from_unix(info->start)).value_or("");
    c["chains"] = info->chains;
    c["providerChains"] = info->provider_chains;
    c["rule"] = std::string(info->rule);
    c["rulePayload"] = info->rule_payload;
    list.push_back(std::move(c));
  }
  doc["connections"] = list.empty() ? J(nullptr) : std::move(list);
  doc["memory"] = snap.memory;
  return doc.dump() + "\n";
}

void serialise_section(int count, std::uint16_t origin) {
  vexa::statistic::TrackerManager tracker;
  for (int i = 0; i < count; ++i) tracker.join(std::make_shared<IdleTracker>(socks_record(i, origin)));
  std::vector<double> ours, theirs;
  std::size_t ours_size = 0, theirs_size = 0;
  for (int r = 0; r < 15; ++r) {
    auto t0 = Clock::now();
    ours_size = vexa::controller::connections_json(tracker).size();
    ours.push_back(seconds_since(t0));
    t0 = Clock::now();
    theirs_size = nlohmann_document(tracker).size();
    theirs.push_back(seconds_since(t0));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("serialise %d records: ours %.2f ms (%zu B), nlohmann-json %.2f ms (%zu B): %.2fx faster (target >= 3)\n",
              count, a * 1e3, ours_size, b * 1e3, theirs_size, b / a);
}

// GET /connections against nginx serving the same bytes, and the daemon's
// extra memory over those answers.
void connections_section(pid_t pid, std::uint16_t api, std::uint16_t twin, vexa::testing::NginxPeer& nginx,
                         std::size_t tunnels) {
  // The resident size before the first GET /connections, so that what the
  // answers leave behind (heap kept for the next one) counts as well as the
  // peak while one is built and sent.
  const long rss_before = vexa::bench::status_kib(pid, "VmRSS:");
  const long anon_before = vexa::bench::status_kib(pid, "RssAnon:");
  const bool peak_reset = vexa::bench::reset_peak_rss(pid);
  RssSampler anon_peak(pid);

  // GET /connections against the same bytes from nginx.
  const std::string doc = body_of(fetch(api, "/connections", true));
  nginx.publish("connections.json", doc);
  std::size_t ours_size = 0, theirs_size = 0;
  const double cpu0 = vexa::bench::cpu_seconds(pid), faults0 = vexa::bench::minor_faults(pid);
  constexpr int kRuns = 11;
  const double ours = fetch_seconds(api, "/connections", true, kRuns, ours_size);
  const double cpu = (vexa::bench::cpu_seconds(pid) - cpu0) / kRuns;
  const double faults = (vexa::bench::minor_faults(pid) - faults0) / kRuns;
  const double theirs = fetch_seconds(twin, "/files/connections.json", false, kRuns, theirs_size);
  std::printf("GET /connections: %zu B, %.0f B per record; vexa %.2f ms, nginx file %.2f ms: %.2fx (target <= 3)\n",
              doc.size(), tunnels == 0 ? 0.0 : static_cast<double>(doc.size()) / static_cast<double>(tunnels),
              ours * 1e3, theirs * 1e3, ours / theirs);
  std::printf("GET /connections daemon cost: %.2f ms CPU, %.0f minor page faults per answer\n", cpu * 1e3, faults);

  // Peak extra RSS over those answers.
  const double doc_kib = static_cast<double>(doc.size()) / 1024;
  const long anon_extra = anon_peak.stop() - anon_before;
  std::printf("GET /connections extra RssAnon (sampled every ms): %ld KiB for a %.0f KiB document: %.2fx\n", anon_extra,
              doc_kib, static_cast<double>(anon_extra) / doc_kib);
  if (peak_reset) {
    const long extra = vexa::bench::status_kib(pid, "VmHWM:") - rss_before;
    std::printf("GET /connections extra RSS (VmHWM): %ld KiB for a %.0f KiB document: %.2fx (target <= 1.5)\n", extra,
                doc_kib, static_cast<double>(extra) / doc_kib);
  } else {
    std::printf("peak RSS cannot be reset here: VmHWM figure left out\n");
  }
}

// CPU time the daemon's workers and blocking pool take while `run` runs,
// per second of it.
struct ThreadsCpu {
  double workers = 0, pool = 0;  // seconds per second
};

template <class Run>
ThreadsCpu threads_cpu_over(pid_t pid, Run run) {
  using vexa::bench::threads_run_seconds;
  const double w0 = threads_run_seconds(pid, "vexa-worker"), p0 = threads_run_seconds(pid, "vexa-blocking");
  const auto t0 = Clock::now();
  run();
  const double span = seconds_since(t0);
  return {(threads_run_seconds(pid, "vexa-worker") - w0) / span,
          (threads_run_seconds(pid, "vexa-blocking") - p0) / span};
}

// p99 of a tunnel's setup with and without a dashboard watching
// /connections. A single stall of this host in one window moves a p99 by
// several times, so the runs alternate: windows without the watcher before
// and after each window with it, and each round's ratio is its p99 with
// over the mean of the two around it. The figure is the median round, and
// every round is printed so that the spread shows the noise of the run.
// The daemon's CPU time in the windows, and over a spell without setups
// before the watcher comes and while it watches, shows where the
// watcher's work goes: a steadier figure than a tail on a shared machine.
void setup_section(pid_t pid, std::uint16_t api, std::uint16_t socks, std::uint16_t twin) {
  constexpr int kRounds = 5;
  constexpr auto kWindow = 2s;
  const ThreadsCpu idle = threads_cpu_over(pid, [] { std::this_thread::sleep_for(2s); });
  std::vector<double> without(kRounds + 1), with(kRounds), ratios;
  ThreadsCpu cpu_without, cpu_with, idle_watched;
  const auto add = [](ThreadsCpu& sum, const ThreadsCpu& one) {
    sum.workers += one.workers;
    sum.pool += one.pool;
  };
  add(cpu_without, threads_cpu_over(pid, [&] { without[0] = percentile(setup_times(socks, twin, kWindow), 0.99); }));
  std::uint64_t watched = 0;
  for (int r = 0; r < kRounds; ++r) {
    {
      ConnectionsWatcher watcher(api);
      if (!watcher.ok()) std::printf("the WebSocket watcher was refused\n");
      std::this_thread::sleep_for(500ms);
      add(cpu_with, threads_cpu_over(pid, [&] { with[r] = percentile(setup_times(socks, twin, kWindow), 0.99); }));
      if (r == 0) idle_watched = threads_cpu_over(pid, [] { std::this_thread::sleep_for(2s); });
      watched += watcher.bytes();
    }
    add(cpu_without,
        threads_cpu_over(pid, [&] { without[r + 1] = percentile(setup_times(socks, twin, kWindow), 0.99); }));
    ratios.push_back(with[r] / ((without[r] + without[r + 1]) / 2));
  }
  std::string rounds;
  for (int r = 0; r < kRounds; ++r) {
    char line[96];
    std::snprintf(line, sizeof line, "%s%.3f/%.3f ms %.2fx", r ? ", " : "", with[r] * 1e3,
                  (without[r] + without[r + 1]) / 2 * 1e3, ratios[r]);
    rounds += line;
  }
  std::printf("SOCKS5 setup p99 with / without WS /connections?interval=250, %d rounds (%.1f MB pushed): %s\n", kRounds,
              static_cast<double>(watched) / 1e6, rounds.c_str());
  std::printf("SOCKS5 setup p99 with WS /connections?interval=250 / without, median round: %.2fx (target <= 1.1)\n",
              median(ratios));
  std::printf(
      "daemon CPU during the setups, ms per second: workers %.1f without, %.1f with; blocking pool %.1f "
      "without, %.1f with\n",
      cpu_without.workers / (kRounds + 1) * 1e3, cpu_with.workers / kRounds * 1e3,
      cpu_without.pool / (kRounds + 1) * 1e3, cpu_with.pool / kRounds * 1e3);
  std::printf(
      "daemon CPU with no setups, ms per second: workers %.1f, %.1f while watched; blocking pool %.1f, %.1f "
      "while watched\n",
      idle.workers * 1e3, idle_watched.workers * 1e3, idle.pool * 1e3, idle_watched.pool * 1e3);
}

std::string str(unsigned v) { return std::to_string(v); }

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (vexa::testing::read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  auto wants = [&](const char* section) { return only.empty() || only == section; };
  const char* daemon_binary = std::getenv("VEXA_BENCH_DAEMON");
  if (!daemon_binary || !*daemon_binary) daemon_binary = vexa::build_paths::vexa_binary;
  ::signal(SIGPIPE, SIG_IGN);
  vexa::bench::raise_fd_limit(200000);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int tunnels = static_cast<int>(std::min<rlim_t>(10000, (lim.rlim_cur - 600) / 2));
  std::printf("descriptor limit %llu: %d idle tunnels%s\n", static_cast<unsigned long long>(lim.rlim_cur), tunnels,
              tunnels < 10000 ? " (scaled down: the daemon holds two descriptors per tunnel)" : "");

  // nginx: the tunnels' far end (idle clients are kept an hour), the
  // /version twin and the file twin of the connections document.
  const std::uint16_t twin = vexa::testing::free_tcp_port();
  vexa::testing::NginxOptions options;
  options.workers = 2;
  options.http_servers = "  server {\n    listen 127.0.0.1:" + str(twin) +
                         ";\n    client_header_timeout 3600s;\n    keepalive_requests 100000000;\n"
                         "    location = /version { default_type application/json; return 200 '" +
                         kVersionBody.substr(0, kVersionBody.size() - 1) +
                         "\\n'; }\n"
                         "    location /files/ { root {prefix}; }\n  }\n";
  auto nginx = vexa::testing::NginxPeer::start(options);
  if (!nginx || !vexa::testing::wait_for_tcp_port(twin, 10s)) {
    std::printf("nginx did not start\n");
    return 1;
  }

  vexa::testing::TempDir home;
  const std::uint16_t socks = vexa::testing::free_tcp_port();
  vexa::testing::write_file(home.file("c.yaml"), "socks-port: " + str(socks) +
                                                     "\nexternal-controller: 127.0.0.1:0\nsecret: s3cr3t\n"
                                                     "log-level: warning\nrules:\n  - MATCH,DIRECT\n");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VEXA_WORKER_THREADS", "2", 1);
  const std::string err = home.file("err");
  vexa::testing::ChildProcess daemon({daemon_binary, "-f", home.file("c.yaml")}, "", err);
  if (!wait_for_text(err, "RESTful API listening at: 127.0.0.1:", 20s)) {
    std::printf("the daemon did not start: %s\n", vexa::testing::read_file(err).c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  std::smatch m;
  const std::string log = vexa::testing::read_file(err);
  std::regex_search(log, m, std::regex("RESTful API listening at: 127\\.0\\.0\\.1:([0-9]+)"));
  const auto api = static_cast<std::uint16_t>(std::stoi(m[1]));
  vexa::testing::wait_for_tcp_port(socks, 10s);

  // /version under wrk, before any tunnel exists.
  if (wants("version")) {
    if (const auto wrk = vexa::testing::find_program("wrk")) {
      const double ours = wrk_rate(*wrk, api, "/version", true);
      const double theirs = wrk_rate(*wrk, twin, "/version", false);
      std::printf("wrk -c 64 /version: vexa %.0f req/s, nginx %.0f req/s: %.2fx (target >= 0.8)\n", ours, theirs,
                  theirs > 0 ? ours / theirs : 0);
    } else {
      std::printf("wrk is not installed: /version section left out\n");
    }
  }

  // The idle tunnels.
  std::vector<int> idle;
  for (int i = 0; i < tunnels; ++i) {
    const int fd = connect_from(2 + i % 250, socks);
    const timeval limit{10, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd < 0 || !vexa::bench::socks5_connect(fd, twin)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    idle.push_back(fd);
  }
  std::printf("idle tunnels open: %zu\n", idle.size());
  std::this_thread::sleep_for(1s);

  if (wants("connections")) connections_section(daemon.pid(), api, twin, *nginx, idle.size());

  // Setup latency with and without a dashboard watching /connections.
  if (wants("setup")) setup_section(daemon.pid(), api, socks, twin);

  for (int fd : idle) {
    no_linger(fd);
    ::close(fd);
  }
  daemon.stop();
  if (wants("serialise")) serialise_section(tunnels, twin);
  vexa::bench::check_port_range_usable();
  return 0;
}
