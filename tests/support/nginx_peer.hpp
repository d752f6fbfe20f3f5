// An nginx started by a test as a black-box peer on 127.0.0.1: plain HTTP,
// optionally TLS with a throwaway self-signed certificate, optionally a
// stream block (benchmarks), all under a temporary prefix that goes with the
// object. The HTTP and TLS servers answer every request with the Host
// header they received (and, for TLS, the server name), so a test can see
// what reached them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace vexa::testing {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_tcp_port();
// Whether something accepts on 127.0.0.1:port (retrying until `limit`).
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds limit);

// An `http_servers` line that lets every server of the block speak TLS 1.3
// as well: nginx 1.22 leaves it out unless told, and the TLS engine speaks
// nothing older.
inline constexpr std::string_view kNginxTls12And13 = "  ssl_protocols TLSv1.2 TLSv1.3;\n";

struct NginxOptions {
  bool tls = false;
  // Server name of the certificate.
  std::string cert_name = "b.c";
  unsigned workers = 1;
  // Text placed inside a `stream { }` block (the stream module is loaded
  // when it is set); "{prefix}" is replaced by the prefix directory.
  std::string stream_block{};
  // Extra `server { }` blocks inside `http { }`; "{prefix}" as above.
  std::string http_servers{};
};

class NginxPeer {
 public:
  // None when nginx (or openssl, for TLS) is not installed or did not come
  // up; the test then skips.
  static std::unique_ptr<NginxPeer> start(const NginxOptions& options = {});
  ~NginxPeer();

  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  const std::string& prefix() const { return dir_.path(); }
  // Writes `bytes` to files/<name> (folders made as needed), readable by
  // the workers, which run as an unprivileged user; nginx serves it at
  // "/files/<name>". Returns the file's path.
  std::string publish(const std::string& name, const std::string& bytes) const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The error log, for test failure messages.
  std::string error_log() const;
  // As publish, for a file at the top of files/; its URL.
  std::string serve_file(const std::string& name, const std::string& body) const;

 private:
  NginxPeer() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t http_port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace vexa::testing
