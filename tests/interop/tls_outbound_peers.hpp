// What the `tls: true` outbound demos share: certificates made per run with
// the openssl command (a test CA and the leaves the checks need), TLS fronts
// for a plain peer (socat, and OpenSSL's s_server for the handshake cases),
// and the outbound built from an entry the way an apply builds it, dialled
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "outbound/outbound.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "tls/verify/ca_roots.hpp"
#include "tls/verify/test_pki.hpp"

namespace vexa::testing {

using tls::verify::testing::Issued;

struct TlsOutboundCerts {
  std::unique_ptr<tls::verify::testing::TestPki> pki;
  Issued ca;                     // the test CA
  Issued leaf;                   // by the CA: DNS:proxy.test, IP:127.0.0.1
  Issued example;                // by the CA: DNS:example.com only
  Issued expired;                // by the CA, for 127.0.0.1, valid only on 2020-01-01
  Issued stranger;               // for 127.0.0.1 by a CA nobody trusts
  Issued self;                   // self-signed leaf for 127.0.0.1
  std::string self_fingerprint;  // `openssl x509 -fingerprint -sha256` of it
  std::string ca_pem;

  // Made once per process; null when openssl is missing or failed.
  static const TlsOutboundCerts* get();
};

// The end of `expired`'s validity, in Unix seconds.
inline constexpr std::int64_t kExpiredNotAfter = 1577923200;  // 2020-01-02T00:00:00Z

// socat serving TLS with a certificate on a free loopback port and passing
// each connection on, in the clear, to `target`. Stopping it ends the
// processes it forked for its connections too.
class SocatTlsFront {
 public:
  // None when socat is missing or did not come up.
  static std::unique_ptr<SocatTlsFront> start(const Issued& cert, std::uint16_t target);
  ~SocatTlsFront();
  std::uint16_t port() const { return port_; }
  // What socat logged (-d -d): the alerts the clients sent show here.
  std::string log() const;
  void stop();

 private:
  SocatTlsFront() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// `openssl s_server -tls1_3 -msg` with the leaf and extra options; it reverses
// every line it reads.
class SServerFront {
 public:
  static std::unique_ptr<SServerFront> start(const Issued& cert, const std::vector<std::string>& extra);
  ~SServerFront();
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  SServerFront() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// CA roots that hold nothing but what an apply adds (no system files, no
// embedded roots), or, with `env`, the default sources read through it.
std::shared_ptr<tls::verify::CaRoots> bare_ca_roots();

// The one entry (a flow map) built as an apply would, over `roots`.
base::Result<outbound::OutboundAdapterPtr> outbound_of(TestRuntime& t, const std::string& entry,
                                                       const std::shared_ptr<const tls::verify::CaRoots>& roots);

// Dials 127.0.0.1:`origin_port` through the entry: "ok" once the tunnel is
// open, else the error's text. An entry refused at load gives "load: " + why.
std::string dial_through(TestRuntime& t, const std::string& entry,
                         const std::shared_ptr<const tls::verify::CaRoots>& roots, std::uint16_t origin_port);

}  // namespace vexa::testing
