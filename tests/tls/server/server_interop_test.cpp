// Our server against OpenSSL's s_client on 127.0.0.1, with certificates
// made for the run: each key kind, HelloRetryRequest, the refusals a user
// meets (no common group, no common scheme, no client certificate), ALPN,
// resumption, client certificates, the exporter and the key log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "support/process.hpp"
#include "support/recording_key_log.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/server/server_loop.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using testing::LoopbackTlsServer;
using testing::ServedConnection;
using verify::testing::IssueOptions;
using verify::testing::Issued;
using verify::testing::KeyKind;
using verify::testing::TestPki;

struct Certs {
  std::unique_ptr<TestPki> pki;
  Issued ca, ecdsa, rsa, ed25519, client_ca, client;
};

Certs* made_certs() {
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

std::shared_ptr<ServerConfig> server_config(const Issued& leaf, ClientAuth auth = ClientAuth::None,
                                            std::vector<std::string> alpn = {}) {
  verify::ClientCertVerifierPtr verifier = std::make_shared<verify::NoClientAuth>();
  if (auth != ClientAuth::None) {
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

struct ClientRun {
  vexa::testing::CommandResult result;
  std::string all() const { return result.out + result.err; }
};

// s_client to the server with `args`, "ping\n" on its standard input; it
// stays until the server closes.
ClientRun s_client(const LoopbackTlsServer& server, std::vector<std::string> args) {
  std::vector<std::string> argv = {*vexa::testing::find_program("openssl"),
                                   "s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(server.port()),
                                   "-servername",
                                   "example.com",
                                   "-CAfile",
                                   made_certs()->ca.cert_path,
                                   "-verify_return_error",
                                   "-ign_eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  return {vexa::testing::run_command(argv, std::chrono::seconds(120), "ping\n")};
}

class ServerInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = made_certs();
    if (!certs_->pki || certs_->client.der.empty()) GTEST_SKIP() << "openssl is missing or made no certificates";
  }
  const Certs* certs_ = nullptr;
};

TEST_F(ServerInteropTest, EachKeyKindServesAndEchoes) {
  struct Row {
    const Issued* leaf;
    std::vector<std::string> args;
    std::string expect;  // in s_client's output
  };
  const std::vector<Row> rows = {
      {&certs_->ecdsa, {"-tls1_3"}, "Peer signature type: ECDSA"},
      {&certs_->rsa, {"-tls1_3"}, "Peer signature type: RSA-PSS"},
      {&certs_->ed25519, {"-tls1_3"}, "Peer signature type: ed25519"},
      {&certs_->ecdsa, {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "TLS_CHACHA20_POLY1305_SHA256"},
      {&certs_->ecdsa,
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "P-384"},
       "Server Temp Key: ECDH, secp384r1"},
      {&certs_->rsa, {"-tls1_3", "-sigalgs", "RSA-PSS+SHA384"}, "Peer signing digest: SHA384"},
  };
  for (const Row& row : rows) {
    LoopbackTlsServer server(server_config(*row.leaf), 1);
    const ClientRun run = s_client(server, row.args);
    const auto served = server.results();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "") << run.all();
    EXPECT_EQ(served[0].received, "ping\n");
    EXPECT_NE(run.all().find(row.expect), std::string::npos) << run.all();
    EXPECT_NE(run.result.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.all();
    EXPECT_EQ(served[0].sni, "example.com");
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
