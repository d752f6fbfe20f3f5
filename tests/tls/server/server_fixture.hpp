// Certificates made once per run for the server tests (a CA with an
// ECDSA, an RSA and an Ed25519 leaf for example.com and 127.0.0.1; a second
// CA with a client certificate), and server configurations over them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake::testing {

using verify::testing::IssueOptions;
using verify::testing::Issued;
using verify::testing::KeyKind;
using verify::testing::TestPki;

// Makes one set of certificates per process and turns a chosen leaf into a ServerConfig.
// made_certs fills a single Certs, and server_config draws on it again for the client CA its
// verifier trusts, so both share that state. A null pki or an empty der marks a set that was not
// made, and callers check for it before they build a configuration. FlippingTicketer and
// StillClock give tests a ticket sealer and a clock whose answers they can predict.
struct Certs {
  std::unique_ptr<TestPki> pki;
  Issued ca, ecdsa, rsa, ed25519, client_ca, client;
};

// The lambda runs on the first call alone, and the object is never deleted, so references into it
// stay good until the process ends.
inline Certs* made_certs() {
  static Certs* certs = [] {
    auto* out = new Certs{TestPki::make(), {}, {}, {}, {}, {}, {}};
    if (!out->pki) return out;
    TestPki& pki = *out->pki;
    auto ca = pki.root("server-test-ca");
    auto client_ca = pki.root("server-test-client-ca");
    if (!ca || !client_ca) return out;
    const std::string leaf = verify::testing::leaf_extensions("DNS:example.com,IP:127.0.0.1");
    auto ecdsa = pki.issue(*ca, "server-ecdsa", IssueOptions{KeyKind::ec("P-256"), leaf});
    auto rsa = pki.issue(*ca, "server-rsa", IssueOptions{KeyKind::rsa(2048), leaf});
    auto ed25519 = pki.issue(*ca, "server-ed25519", IssueOptions{KeyKind::ed25519(), leaf});
    auto client =
        pki.issue(*client_ca, "client",
                  IssueOptions{KeyKind::ec("P-256"), "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n"});
    // The results are copied only after every certificate was issued, so the set is all there or
    // all empty. One non-empty der proves the rest.
    if (!ecdsa || !rsa || !ed25519 || !client) return out;
    out->ca = *ca;
    out->ecdsa = *ecdsa;
    out->rsa = *rsa;
    out->ed25519 = *ed25519;
    out->client_ca = *client_ca;
    out->client = *client;
    return out;
  }();
  return certs;
}

enum class ClientAuth { None, Optional, Mandatory };

// Needs a leaf that was really issued, since its key is read from key_path and unwrapped with
// value(). Each call returns a new object, so a test may change its fields without touching
// another test.
inline std::shared_ptr<ServerConfig> server_config(const Issued& leaf, ClientAuth auth = ClientAuth::None,
                                                   std::vector<std::string> alpn = {}) {
  verify::ClientCertVerifierPtr verifier = std::make_shared<verify::NoClientAuth>();
  if (auth != ClientAuth::None) {
    // Trusts client_ca alone, so a leaf signed by the server's CA does not pass as a client.
    // Optional and Mandatory differ only in whether a client without a certificate is let through.
    verifier = verify::WebPkiClientVerifierBuilder{verify::testing::store_of({&made_certs()->client_ca.der}),
                                                   verify::default_supported_algorithms(),
                                                   {},
                                                   auth == ClientAuth::Optional ? verify::AnonymousPolicy::Allow
                                                                                : verify::AnonymousPolicy::Deny}
                   .build()
                   .value();
  }
  auto key = verify::parse_private_key_pem(vexa::testing::read_file(leaf.key_path)).value();
  auto config = std::make_shared<ServerConfig>(
      ServerConfig::with_single_cert(keys::aws_lc_provider(), std::move(verifier), {leaf.der}, key).value());
  for (const auto& name : alpn) config->alpn_protocols.emplace_back(name.begin(), name.end());
  return config;
}

// A ticketer for the test: a ticket is a mark and the session's bytes, each
// flipped. While it refuses, every ticket fails to open, as one sealed under
// a key the server has since dropped would.
class FlippingTicketer final : public TicketProducer {
 public:
  std::string debug() const override { return "FlippingTicketer"; }
  bool enabled() const override { return true; }
  std::uint32_t lifetime() const override { return 300; }
  // The ticket is two bytes longer than the session: a plain byte 0x00 becomes 0x5A after the
  // mark.
  std::optional<base::Bytes> encrypt(base::ConstByteSpan plain) const override {
    ++sealed;
    base::Bytes ticket = {'t', 'k'};
    for (std::uint8_t b : plain) ticket.push_back(b ^ 0x5A);
    return ticket;
  }
  std::optional<base::Bytes> decrypt(base::ConstByteSpan ticket) const override {
    // Counted before any check, so refused tickets count too. The same XOR undoes itself: 0x5A ^
    // 0x5A is 0x00 again.
    ++opened;
    if (refuses || ticket.size() < 2 || ticket[0] != 't' || ticket[1] != 'k') return std::nullopt;
    base::Bytes plain;
    for (std::uint8_t b : ticket.subspan(2)) plain.push_back(b ^ 0x5A);
    return plain;
  }
  // Mutable because encrypt and decrypt are const, and atomic so a test can read them while a
  // server uses the ticketer.
  mutable std::atomic<int> sealed{0}, opened{0};
  std::atomic<bool> refuses{false};
};

// A clock that stands still.
class StillClock final : public TimeProvider {
 public:
  explicit StillClock(codec::UnixSeconds now) : now_(now) {}
  std::optional<codec::UnixSeconds> current_time() const override { return now_; }

 private:
  codec::UnixSeconds now_;
};

}  // namespace vexa::tls::handshake::testing
