/*
 * Runs an unbound process and the dig command, and turns the text both print into values a test
 * can compare. start() writes a config file into the object's own temporary directory, launches
 * the server from it and returns only once its control port answers. counter() then hands the same
 * file to unbound-control, which reads the control port from it. dig() normalises each answer line
 * to single spaces, the form that ttl_of() and rdata_of() take apart.
 */
#include "interop/dns_peers.hpp"

#include <sstream>

#include "support/nginx_peer.hpp"
#include "support/ports.hpp"

namespace vexa::dns::test {

using namespace std::chrono_literals;

std::unique_ptr<UnboundAuthority> UnboundAuthority::start(const UnboundOptions& options) {
  const auto unbound = testing::find_program("unbound");
  const auto control = testing::find_program("unbound-control");
  if (!unbound || !control) return nullptr;
  auto u = std::unique_ptr<UnboundAuthority>(new UnboundAuthority);
  u->control_ = *control;
  u->port = options.port != 0 ? options.port : testing::free_dual_loopback_port();
  const auto& d = u->dir_;
  std::string conf =
      "server:\n"
      "  interface: 127.0.0.1@" +
      std::to_string(u->port) +
      "\n"
      "  port: " +
      std::to_string(u->port) +
      "\n"
      "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
      "  directory: \"" +
      d.path() +
      "\"\n"
      "  pidfile: \"" +
      d.file("unbound.pid") +
      "\"\n"
      "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
      "  access-control: 127.0.0.0/8 allow\n"
      "  local-zone: \".\" refuse\n"
      "  local-zone: \"test.\" static\n"
      // The per-transport counters (num.query.tcp, .tls, .https).
      "  extended-statistics: yes\n";
  if (options.log_queries) conf += "  verbosity: 1\n  log-queries: yes\n";
  // Without certificates both ports stay 0. With them, each port needs its own interface line to
  // be opened, and tls-port and https-port tell unbound which protocol to speak there.
  if (options.certs) {
    u->dot_port = testing::free_tcp_port();
    u->doh_port = testing::free_tcp_port();
    conf += "  interface: 127.0.0.1@" + std::to_string(u->dot_port) +
            "\n"
            "  interface: 127.0.0.1@" +
            std::to_string(u->doh_port) +
            "\n"
            "  tls-port: " +
            std::to_string(u->dot_port) +
            "\n"
            "  https-port: " +
            std::to_string(u->doh_port) +
            "\n"
            "  http-endpoint: \"/dns-query\"\n"
            "  tls-service-key: \"" +
            options.certs->key() +
            "\"\n"
            "  tls-service-pem: \"" +
            options.certs->cert() +
            "\"\n"
            // Its default of 10 connection buffers per thread is shared by the
            // TCP, TLS and HTTPS ports and the readiness probes: concurrent
            // cases get headroom on a loaded machine.
            "  incoming-num-tcp: 64\n";
  }
  // A record goes between double quotes unchanged, so it must not contain a double quote itself.
  for (const auto& r : options.records) conf += "  local-data: \"" + r + "\"\n";
  // The extra lines must come before "remote-control:", which ends the server clause they belong
  // to.
  conf += options.extra;
  conf +=
      "remote-control:\n  control-enable: yes\n  control-use-cert: no\n"
      "  control-interface: 127.0.0.1\n  control-port: " +
      std::to_string(testing::free_tcp_port()) + "\n";
  testing::write_file(d.file("unbound.conf"), conf);
  u->process_ = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{*unbound, "-d", "-c", d.file("unbound.conf")}, "", d.file("err.log"));
  // queries() gives -1 until the control port answers; a fresh server's 0 already counts as ready.
  if (!testing::eventually([&] { return u->queries() >= 0; }, 10s)) return nullptr;
  // An answer on the control port says nothing about the TLS and HTTPS listeners, so they are
  // awaited separately.
  if (options.certs && (!testing::wait_for_tcp_port(u->dot_port, 10s) || !testing::wait_for_tcp_port(u->doh_port, 10s)))
    return nullptr;
  return u;
}

long UnboundAuthority::counter(std::string_view name) const {
  const auto r = testing::run_command({control_, "-c", dir_.file("unbound.conf"), "stats_noreset"}, 5s);
  if (r.status != 0) return -1;
  // Lines "name=value"; a counter unbound has not met yet is left out.
  std::istringstream lines(r.out);
  std::string line;
  bool answered = false;
  while (std::getline(lines, line)) {
    // The total line proves that real statistics came back, so a missing counter means 0 rather
    // than -1.
    answered = answered || line.starts_with("total.num.queries=");
    // The '=' check keeps a name from matching a longer one: "num.query.tls" must not take the
    // value of "num.query.tls.resume".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
      return std::stol(line.substr(name.size() + 1));
  }
  return answered ? 0 : -1;
}

std::string UnboundAuthority::log() const { return testing::read_file(dir_.file("err.log")); }

Dug dig(const std::string& program, std::uint16_t port, const std::string& name,
        const std::vector<std::string>& options, const std::string& type) {
  // A single try keeps dig from sending a repeat that would upset the query counts.
  std::vector<std::string> argv{program, "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=8", name, type};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto r = testing::run_command(argv, 20s);
  Dug out;
  out.output = r.out + r.err;
  // From "status: NOERROR, id: 7" this skips the 8 characters of "status: " and stops at the
  // comma. With no reply the status stays empty.
  if (auto at = r.out.find("status: "); at != std::string::npos)
    out.status = r.out.substr(at + 8, r.out.find(',', at) - at - 8);
  std::istringstream lines(r.out);
  std::string line;
  bool answer = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(";; ANSWER SECTION")) {
      answer = true;
      continue;
    }
    // dig ends the section with a blank line; later sections must not be taken for answers.
    if (answer && line.empty()) break;
    if (!answer) continue;
    std::istringstream fields(line);
    std::string f, joined;
    while (fields >> f) joined += (joined.empty() ? "" : " ") + f;
    out.answers.push_back(joined);
  }
  return out;
}

std::uint32_t ttl_of(const std::string& answer) {
  std::istringstream fields(answer);
  std::string name;
  std::uint32_t ttl = 0;
  fields >> name >> ttl;
  return ttl;
}

// Without a space rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string rdata_of(const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); }

}  // namespace vexa::dns::test
