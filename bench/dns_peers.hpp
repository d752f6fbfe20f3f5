// The DNS benchmarks' peers on loopback: Debian's unbound as an authority
// of generated names (U1) and as a caching forwarder to it (U2), its
// counters read with unbound-control, dnsperf runs and their figures, and
// the daemon started on a generated configuration.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "loopback_sockets.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vexa::bench::dns {

using namespace std::chrono_literals;
using testing::find_program;
using testing::run_command;

// Names under a zone no unbound treats as special ("test." is one of its
// default local zones).
inline constexpr const char* kZone = "bench.";

// The trailing dot from kZone makes the name fully qualified: 70000 gives "n70000.bench.". The
// authority's records are built with this same function, so a query gets an address from it as
// long as its index is below UnboundOptions::names.
inline std::string bench_name(std::size_t i) { return "n" + std::to_string(i) + "." + kZone; }

// forward_to picks the role. When it is not 0, names is ignored, since a forwarder carries no
// records of its own.
struct UnboundOptions {
  unsigned threads = 1;
  // Authority: the number of names served (A records 10.x.y.z, TTL 3600).
  std::size_t names = 0;
  // Forwarder: the authority's port (0: an authority).
  std::uint16_t forward_to = 0;
  // Left empty, neither line is written and unbound keeps its own default sizes.
  std::string cache_size = "";  // msg-cache-size and rrset-cache-size, e.g. "64m"
};

// One unbound child with its folder, configuration and process. Members are destroyed in reverse
// order of declaration, so process_ goes while dir still exists; keep dir declared first.
class Unbound {
 public:
  // Writes the configuration, launches unbound and returns once its control channel answers. The
  // result is null when either program is not found or nothing answers within 60 s, so callers
  // must test it.
  static std::unique_ptr<Unbound> start(const UnboundOptions& o) {
    const auto unbound = find_program("unbound");
    const auto control = find_program("unbound-control");
    if (!unbound || !control) return nullptr;
    // The constructor is private, which std::make_unique could not reach, hence the plain new.
    auto u = std::unique_ptr<Unbound>(new Unbound);
    u->control_ = *control;
    u->port = testing::free_dual_loopback_port();
    std::ostringstream c;
    // The empty username and chroot keep unbound under the caller's user and with paths as
    // written. An empty logfile sends its messages to stderr. With "iterator" as the sole module
    // there is no DNSSEC validation in the measured path.
    c << "server:\n  interface: 127.0.0.1\n  port: " << u->port << "\n"
      << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
      << "  directory: \"" << u->dir.path() << "\"\n  pidfile: \"" << u->dir.file("unbound.pid") << "\"\n"
      << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n"
      << "  num-threads: " << o.threads << "\n  so-reuseport: yes\n"
      << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
      << "  qname-minimisation: no\n  minimal-responses: yes\n  extended-statistics: yes\n";
    if (!o.cache_size.empty())
      c << "  msg-cache-size: " << o.cache_size << "\n  rrset-cache-size: " << o.cache_size << "\n";
    if (o.forward_to != 0) {
      // By default unbound will not send queries to loopback addresses, so without this first line
      // the forwarder could not reach an authority on 127.0.0.1. The zone "." forwards every name.
      c << "  do-not-query-localhost: no\n"
        << "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@" << o.forward_to << "\n";
    } else {
      // The more specific zone wins: names under kZone are answered from local data, or with
      // NXDOMAIN when they have none, and everything else is refused. The authority therefore
      // never recurses.
      c << "  local-zone: \".\" refuse\n  local-zone: \"" << kZone << "\" static\n";
      // The index's low 24 bits become the last three octets: 70000 is 1 * 65536 + 17 * 256 + 112,
      // so its address is 10.1.17.112. Addresses repeat from 16777216 names on, though the names
      // stay distinct.
      for (std::size_t i = 0; i < o.names; ++i)
        c << "  local-data: \"" << bench_name(i) << " 3600 IN A 10." << ((i >> 16) & 255) << "." << ((i >> 8) & 255)
          << "." << (i & 255) << "\"\n";
    }
    // A second port, apart from the DNS one. It is kept nowhere but in the configuration file,
    // which is why stats() passes that file to unbound-control.
    c << "remote-control:\n  control-enable: yes\n  control-use-cert: no\n  control-interface: 127.0.0.1\n"
      << "  control-port: " << testing::free_dual_loopback_port() << "\n";
    u->conf_ = u->dir.file("unbound.conf");
    testing::write_file(u->conf_, c.str());
    // With -d unbound stays in the foreground, so the child's pid remains the server's.
    u->process_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{*unbound, "-d", "-c", u->conf_}, "",
                                                          u->dir.file("err.log"));
    // A non-empty answer shows that the configuration was accepted and the server is running,
    // which can take a while with many local-data lines.
    if (!testing::eventually([&] { return !u->stats().empty(); }, 60s)) {
      std::fprintf(stderr, "unbound did not come up: %s\n", testing::read_file(u->dir.file("err.log")).c_str());
      return nullptr;
    }
    return u;
  }

  // unbound-control stats_noreset as name -> value; empty when it does not answer.
  std::map<std::string, double> stats() const {
    // The noreset form leaves the counters running, so two readings can be subtracted to get the
    // figures of one run.
    const auto r = run_command({control_, "-c", conf_, "stats_noreset"}, 10s);
    std::map<std::string, double> out;
    if (r.status != 0) return out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // A value that is not a number makes stod throw; that line is dropped and the rest are kept.
      try {
        out[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
      } catch (...) {
      }
    }
    return out;
  }
  // Gives -1 both for an unknown counter and when unbound does not answer, so check for it before
  // subtracting. Each call runs unbound-control anew; to read several counters at one moment, use
  // stats() once.
  double stat(const std::string& name) const {
    const auto s = stats();
    const auto it = s.find(name);
    return it == s.end() ? -1 : it->second;
  }
  double queries() const { return stat("total.num.queries"); }
  pid_t pid() const { return process_->pid(); }

  std::uint16_t port = 0;

 private:
  Unbound() = default;
  testing::TempDir dir;
  std::string control_;
  std::string conf_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// The queries file dnsperf reads: "name A" per line.
inline std::string write_query_file(const testing::TempDir& dir, const std::string& file,
                                    const std::vector<std::string>& names) {
  std::ostringstream out;
  for (const auto& n : names) out << n << " A\n";
  const std::string path = dir.file(file);
  testing::write_file(path, out.str());
  return path;
}

// The figures mean something only when ok is true; a failed run leaves them at zero.
struct PerfRun {
  double qps = 0;
  double mean_latency_s = 0;
  double completed = 0;
  double lost = 0;
  bool ok = false;
};

struct PerfOptions {
  std::string mode = "udp";
  unsigned seconds = 10;       // -l; 0: one pass over the file (-n 1)
  unsigned threads = 1;        // -T
  unsigned clients = 0;        // -c (0: as many as threads)
  unsigned outstanding = 100;  // -q
};

// The program is looked up once per process, and a failed lookup is remembered too. Without
// dnsperf the result comes back with ok false and no message.
inline PerfRun dnsperf(std::uint16_t port, const std::string& queries, const PerfOptions& o) {
  static const auto program = find_program("dnsperf");
  PerfRun run;
  if (!program) return run;
  std::vector<std::string> argv{*program,
                                "-s",
                                "127.0.0.1",
                                "-p",
                                std::to_string(port),
                                "-d",
                                queries,
                                "-m",
                                o.mode,
                                "-T",
                                std::to_string(o.threads),
                                "-c",
                                std::to_string(o.clients == 0 ? o.threads : o.clients),
                                "-q",
                                std::to_string(o.outstanding),
                                "-t",
                                "5"};
  if (o.seconds == 0) {
    argv.insert(argv.end(), {"-n", "1"});
  } else {
    argv.insert(argv.end(), {"-l", std::to_string(o.seconds)});
  }
  // The allowance is 120 s beyond the requested time: 130 s for a 10 s run, and 120 s in all for a
  // single pass, where seconds is 0.
  const auto r = run_command(argv, std::chrono::seconds(o.seconds + 120));
  // Reads the number after the label's first occurrence. stod skips leading spaces and stops at
  // the first character that cannot belong to the number, so "Queries completed: 1000 (100.00%)"
  // gives 1000.
  const auto figure = [&](const std::string& label) -> std::optional<double> {
    const auto at = r.out.find(label);
    if (at == std::string::npos) return std::nullopt;
    try {
      return std::stod(r.out.substr(at + label.size()));
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto qps = figure("Queries per second:");
  const auto latency = figure("Average Latency (s):");
  const auto completed = figure("Queries completed:");
  const auto lost = figure("Queries lost:");
  // Success is judged by these three figures, not by the exit status. A missing lost count is
  // taken as 0 below.
  if (!qps || !latency || !completed) {
    std::fprintf(stderr, "dnsperf gave no figures (status %d):\n%s%s\n", r.status, r.out.c_str(), r.err.c_str());
    return run;
  }
  run.qps = *qps;
  run.mean_latency_s = *latency;
  run.completed = *completed;
  run.lost = lost.value_or(0);
  run.ok = true;
  return run;
}

// The whole file is read again at each try, so text that arrives in several writes is still found.
inline bool wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  return testing::eventually([&] { return testing::read_file(path).find(text) != std::string::npos; }, limit);
}

// The daemon on a configuration document, with `threads` workers (0: its
// default).
class Daemon {
 public:
  // `ready` must be text the daemon writes to its error log at the document's log level; start
  // gives up and returns null after 30 s without it.
  static std::unique_ptr<Daemon> start(const std::string& document, unsigned threads, const std::string& ready) {
    auto d = std::unique_ptr<Daemon>(new Daemon);
    const std::string config = d->dir.file("config.yaml");
    testing::write_file(config, document);
    // Its home (cache.db and the like) inside the run's folder.
    std::vector<std::string> argv{"/usr/bin/env", "XDG_CONFIG_HOME=" + d->dir.path()};
    if (threads != 0) argv.push_back("VEXA_WORKER_THREADS=" + std::to_string(threads));
    // env replaces itself with the daemon, so the child's pid, used for the CPU and memory
    // figures, is the daemon's own.
    argv.insert(argv.end(), {vexa::build_paths::vexa_binary, "-f", config});
    d->err_ = d->dir.file("err.log");
    d->process_ = std::make_unique<testing::ChildProcess>(argv, "", d->err_);
    if (!wait_for_text(d->err_, ready, 30s)) {
      std::fprintf(stderr, "vexa did not come up:\n%s\n", testing::read_file(d->err_).c_str());
      return nullptr;
    }
    return d;
  }
  pid_t pid() const { return process_->pid(); }
  // The qualified name is needed because this member hides the free function. That one returns 0
  // when the process's status cannot be read.
  long rss_kib() const { return vexa::bench::rss_kib(process_->pid()); }

 private:
  Daemon() = default;
  testing::TempDir dir;
  std::string err_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// A `dns:` section answering on 127.0.0.1:`port` from `upstream`.
inline std::string dns_document(std::uint16_t port, std::uint16_t upstream, const std::string& more = "") {
  // The one upstream serves as both nameserver lists. `more` lands between them and the rules:
  // lines indented by two spaces continue the dns section, unindented ones open a new section, and
  // it must end with a newline.
  const std::string up = "127.0.0.1:" + std::to_string(upstream);
  return "log-level: warning\n"
         "dns:\n"
         "  enable: true\n"
         "  ipv6: false\n"
         "  listen: 127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "  default-nameserver: [" +
         up +
         "]\n"
         "  nameserver: [" +
         up + "]\n" + more + "rules:\n  - MATCH,DIRECT\n";
}

}  // namespace vexa::bench::dns
