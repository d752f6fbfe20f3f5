/*
 * Writes an nginx configuration as text, runs nginx on it in the foreground from a temporary
 * directory and waits until its ports accept. start() draws the ports, builds the text, spawns the
 * process and polls it; a missing program, a failed certificate or a port that stays shut gives
 * null, and the half-built peer cleans up after itself. publish() later adds files below the
 * directory that the /files/ location serves.
 */
#include "support/nginx_peer.hpp"
#include "support/addresses.hpp"
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace vexa::testing {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool make_certificate(const TempDir& dir, const std::string& name) {
  auto openssl = find_program("openssl");
  if (!openssl) return false;
  // -nodes leaves the key without a passphrase, since nobody is there to type one when nginx
  // starts. The name also goes into subjectAltName because many TLS clients ignore the CN.
  auto r = run_command({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name, "-keyout",
                        dir.file("key.pem"), "-out", dir.file("cert.pem")});
  return r.status == 0;
}

}  // namespace

// Free for UDP too: mixed and SOCKS listeners also bind UDP on their port, so a
// port free only for TCP can meet another test's datagram socket.
std::uint16_t free_tcp_port() { return free_dual_loopback_port(); }

// Tries a fresh socket every 20 ms, as one whose connect failed cannot portably be used again. A
// zero limit returns false without trying.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = loopback_sockaddr(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<NginxPeer> NginxPeer::start(const NginxOptions& options) {
  auto nginx = find_program("nginx");
  if (!nginx) return nullptr;
  // Plain new, because make_unique cannot reach the private constructor. From here on each early
  // return also removes the temporary directory.
  std::unique_ptr<NginxPeer> peer(new NginxPeer());
  const auto& dir = peer->dir_;
  if (options.tls && !make_certificate(dir, options.cert_name)) return nullptr;
  std::filesystem::create_directories(dir.file("logs"));
  peer->http_port_ = free_tcp_port();
  if (options.tls) peer->tls_port_ = free_tcp_port();

  std::string conf;
  // nginx wants load_module ahead of the events block, so this line comes first.
  if (!options.stream_block.empty()) conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
  // With the daemon off, the spawned process stays the nginx master, so pid() and stop() act on
  // the right process.
  conf += "daemon off;\nworker_processes " + std::to_string(options.workers) + ";\n";
  conf += "pid {prefix}/nginx.pid;\nerror_log {prefix}/logs/error.log warn;\n";
  conf += "events { worker_connections 30000; }\n";
  conf += "worker_rlimit_nofile 70000;\n";
  conf += "http {\n  access_log off;\n  sendfile on;\n";
  // The built-in temp paths may be system directories that the test's user cannot write to.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path {prefix}/" + temp + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(peer->http_port_) +
          ";\n    location / { return 200 \"host=$http_host\\n\"; }\n"
          "    location /files/ { root {prefix}; }\n  }\n";
  if (options.tls) {
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(peer->tls_port_) +
            " ssl;\n    ssl_certificate {prefix}/cert.pem;\n    ssl_certificate_key {prefix}/key.pem;\n"
            "    location / { return 200 \"tls host=$http_host sni=$ssl_server_name\\n\"; }\n  }\n";
  }
  // Added before the http block is closed, so directives for the whole block work here as well as
  // server blocks.
  conf += options.http_servers;
  conf += "}\n";
  if (!options.stream_block.empty()) conf += "stream {\n" + options.stream_block + "\n}\n";
  // Replaced once over the finished text, so "{prefix}" also works in the caller's stream_block
  // and http_servers.
  write_file(dir.file("nginx.conf"), replace_all(conf, "{prefix}", dir.path()));

  // -e sends errors to the log even before nginx has read error_log from the configuration.
  peer->process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{*nginx, "-p", dir.path(), "-c", dir.file("nginx.conf"),
                                                              "-e", dir.file("logs/error.log")},
                                     dir.file("logs/stdout"), dir.file("logs/stderr"));
  // Each port has its own 10 s, so a TLS start can take up to 20 s to give up.
  const bool up = wait_for_tcp_port(peer->http_port_, std::chrono::seconds(10)) &&
                  (!options.tls || wait_for_tcp_port(peer->tls_port_, std::chrono::seconds(10)));
  if (!up) return nullptr;
  return peer;
}

NginxPeer::~NginxPeer() {
  // process_ is null when start() gave up before spawning. nginx is stopped here, before dir_ and
  // the files it uses are removed.
  if (process_) process_->stop();
}

std::string NginxPeer::publish(const std::string& name, const std::string& bytes) const {
  namespace fs = std::filesystem;
  const fs::path file = fs::path(dir_.file("files")) / name;
  fs::create_directories(file.parent_path());
  const auto readable = fs::perms::others_read | fs::perms::others_exec;
  // mkdtemp makes the prefix private to its owner, so each folder from the file's own up to the
  // prefix is opened to others. For prefix /tmp/p and name a/b.txt these are /tmp/p/files/a,
  // /tmp/p/files and /tmp/p; /tmp is shorter than the prefix and ends the loop.
  for (fs::path p = file.parent_path(); p.string().size() >= dir_.path().size(); p = p.parent_path())
    fs::permissions(p, readable, fs::perm_options::add);
  write_file(file.string(), bytes);
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  return file.string();
}

std::string NginxPeer::error_log() const { return read_file(dir_.file("logs/error.log")); }

std::string NginxPeer::serve_file(const std::string& name, const std::string& body) const {
  publish(name, body);
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/files/" + name;
}

}  // namespace vexa::testing
