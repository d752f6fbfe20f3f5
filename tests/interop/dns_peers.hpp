// Debian's unbound as the authority of "test." for the DNS interop tests,
// and dig as the client that reads answers through vexa.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::dns::test {

struct UnboundOptions {
  std::vector<std::string> records;  // local-data lines, e.g. "a.test. 300 IN A 10.0.0.1"
  // With certificates: DNS over TLS and over HTTPS ("/dns-query") too.
  const testing::TestCerts* certs = nullptr;
  std::string extra = {};    // more lines of the server clause
  std::uint16_t port = 0;    // of plain UDP and TCP; 0: a free one
  bool log_queries = false;  // one line per query, with the client's address
};

// unbound on 127.0.0.1 answering "test." from local data with chosen TTLs
// and refusing everything else; its counters are read over a plain-text
// control port.
class UnboundAuthority {
 public:
  // None when unbound is not installed or did not come up (tests skip).
  static std::unique_ptr<UnboundAuthority> start(const UnboundOptions& options);

  // One of unbound-control's stats_noreset counters ("total.num.queries",
  // "num.query.tls", ...); -1 when the control port does not answer.
  long counter(std::string_view name) const;
  long queries() const { return counter("total.num.queries"); }
  std::string log() const;

  std::uint16_t port = 0;
  std::uint16_t dot_port = 0;  // with certificates
  std::uint16_t doh_port = 0;

 private:
  UnboundAuthority() = default;
  testing::TempDir dir_;
  std::string control_;
  std::unique_ptr<testing::ChildProcess> process_;
};

struct Dug {
  std::string status;                // "NOERROR", "SERVFAIL", ...
  std::vector<std::string> answers;  // "a.test. 300 IN A 10.0.0.1" with single spaces
  std::string output;                // dig's whole output, for failure messages
};

// One question to 127.0.0.1:port, one try; `options` such as "+tcp".
Dug dig(const std::string& program, std::uint16_t port, const std::string& name,
        const std::vector<std::string>& options = {}, const std::string& type = "A");

std::uint32_t ttl_of(const std::string& answer);
// The last field of an answer line: the address of an A record.
std::string rdata_of(const std::string& answer);

}  // namespace vexa::dns::test
