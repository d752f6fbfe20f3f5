// Our server against OpenSSL's s_client on 127.0.0.1, with certificates
// made for the run: each key kind, HelloRetryRequest, the refusals a user
// meets (no common group, no common scheme, no client certificate), ALPN,
// resumption, client certificates, the exporter and the key log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include "support/process.hpp"
#include "support/recording_key_log.hpp"
#include "tls/server/server_fixture.hpp"
#include "tls/server/server_loop.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using testing::Certs;
using testing::ClientAuth;
using testing::LoopbackTlsServer;
using testing::made_certs;
using testing::server_config;
using testing::ServedConnection;
using verify::testing::Issued;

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

namespace vexa::tls::handshake {
namespace {

std::string hex_of(base::ConstByteSpan bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// What s_client -msg reports receiving, in order: "record" for each record
// header (a ChangeCipherSpec shows as nothing more), then each handshake
// message or inner content type it carried.
std::vector<std::string> received_messages(const std::string& trace) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = trace.find("<<< ", at)) != std::string::npos) {
    const std::size_t end = trace.find('\n', at);
    const std::string line = trace.substr(at, end - at);
    const std::size_t comma = line.rfind(", ");
    const std::string what = line.substr(comma == std::string::npos ? 4 : comma + 2);
    out.push_back(what.rfind("RecordHeader", 0) == 0 ? "record" : what.substr(0, what.find(" [")));
    at = end;
  }
  return out;
}

TEST_F(ServerInteropTest, HelloRetryRequestAsksForTheGroupWeShare) {
  LoopbackTlsServer server(server_config(certs_->ecdsa), 1);
  const ClientRun run = s_client(server, {"-tls1_3", "-groups", "P-521:P-384", "-msg"});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].error, "") << run.all();
  EXPECT_EQ(served[0].kind, HandshakeKind::FullWithHelloRetryRequest);
  EXPECT_EQ(served[0].group, codec::NamedGroup::secp384r1);
  const std::vector<std::string> messages = received_messages(run.result.out);
  // The retry request, one record with no message in it (the compatibility
  // ChangeCipherSpec), the ServerHello, and straight after it the
  // encrypted flight.
  const std::vector<std::string> expected = {"record",      "ServerHello", "record",       "record",
                                             "ServerHello", "record",      "InnerContent", "EncryptedExtensions"};
  ASSERT_GE(messages.size(), expected.size()) << run.result.out;
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 8), expected) << run.result.out;
  EXPECT_NE(run.result.out.find("Server Temp Key: ECDH, secp384r1"), std::string::npos);
}

TEST_F(ServerInteropTest, RefusalsSendTheirAlertAndName) {
  struct Row {
    std::vector<std::string> args;
    ClientAuth auth;
    std::string server_error;
    std::string client_sees;
  };
  const std::vector<Row> rows = {
      {{"-tls1_3", "-groups", "P-521"},
       ClientAuth::None,
       "peer is incompatible: NoKxGroupsInCommon",
       "alert handshake failure"},
      {{"-tls1_3", "-sigalgs", "RSA-PSS+SHA256"},
       ClientAuth::None,
       "peer is incompatible: NoSignatureSchemesInCommon",
       "alert handshake failure"},
      {{"-tls1_2"},
       ClientAuth::None,
       "peer is incompatible: SupportedVersionsExtensionRequired",
       "alert protocol version"},
      {{"-tls1_3"}, ClientAuth::Mandatory, "peer sent no certificates", "alert certificate required"},
      {{"-tls1_3", "-alpn", "h2"},
       ClientAuth::None,
       "peer doesn't support any known protocol",
       "no application protocol"},
  };
  for (const Row& row : rows) {
    LoopbackTlsServer server(server_config(certs_->ecdsa, row.auth, {"http/1.1"}), 1);
    const ClientRun run = s_client(server, row.args);
    const auto served = server.results();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, row.server_error) << run.all();
    EXPECT_NE(run.all().find(row.client_sees), std::string::npos) << row.server_error << "\n" << run.all();
  }
}

TEST_F(ServerInteropTest, ClientCertificatesAreVerifiedWhenGiven) {
  struct Row {
    ClientAuth auth;
    bool send_cert;
    std::size_t peer_certificates;
  };
  const std::vector<Row> rows = {
      {ClientAuth::Optional, false, 0},
      {ClientAuth::Optional, true, 1},
      {ClientAuth::Mandatory, true, 1},
  };
  for (const Row& row : rows) {
    LoopbackTlsServer server(server_config(certs_->ecdsa, row.auth), 1);
    std::vector<std::string> args = {"-tls1_3"};
    if (row.send_cert) args.insert(args.end(), {"-cert", certs_->client.cert_path, "-key", certs_->client.key_path});
    const ClientRun run = s_client(server, args);
    const auto served = server.results();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "") << run.all();
    EXPECT_EQ(served[0].received, "ping\n");
    EXPECT_EQ(served[0].peer_certificates, row.peer_certificates);
  }
  // A certificate from a CA the server does not know is refused.
  LoopbackTlsServer server(server_config(certs_->ecdsa, ClientAuth::Optional), 1);
  const ClientRun run = s_client(server, {"-tls1_3", "-cert", certs_->rsa.cert_path, "-key", certs_->rsa.key_path});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].error, "invalid peer certificate: UnknownIssuer") << run.all();
  EXPECT_NE(run.all().find("alert unknown ca"), std::string::npos) << run.all();
}

TEST_F(ServerInteropTest, AlpnExporterAndKeyLogMatchTheClients) {
  auto config = server_config(certs_->rsa, ClientAuth::None, {"h2", "http/1.1"});
  auto key_log = std::make_shared<vexa::testing::RecordingKeyLog>();
  config->key_log = key_log;
  LoopbackTlsServer server(config, 1);
  vexa::testing::TempDir dir;
  const std::string key_log_path = dir.file("keys.log");
  const ClientRun run = s_client(server, {"-tls1_3", "-alpn", "http/1.1,h2", "-keylogfile", key_log_path,
                                          "-keymatexport", testing::kExportLabel, "-keymatexportlen", "32"});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].error, "") << run.all();
  EXPECT_EQ(served[0].alpn, base::Bytes({'h', '2'}));
  EXPECT_NE(run.result.out.find("ALPN protocol: h2"), std::string::npos) << run.all();
  EXPECT_NE(run.result.out.find("Keying material: " + hex_of(served[0].exported, true)), std::string::npos)
      << run.all();
  // Every line of the client's key log, as ours wrote it.
  std::vector<std::string> ours;
  for (const auto& line : key_log->lines) {
    ours.push_back(line.name + " " + hex_of(line.client_random) + " " + hex_of(line.secret));
  }
  std::sort(ours.begin(), ours.end());
  std::vector<std::string> theirs;
  const std::string file = vexa::testing::read_file(key_log_path);
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = std::min(file.find('\n', at), file.size());
    const std::string line = file.substr(at, end - at);
    if (!line.empty() && line[0] != '#') theirs.push_back(line);
    at = end + 1;
  }
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(key_log->lines.size(), 5u);
}

TEST_F(ServerInteropTest, TicketsResumeOnceFromTheSessionCache) {
  LoopbackTlsServer server(server_config(certs_->ecdsa), 5);
  vexa::testing::TempDir dir;
  const std::string session = dir.file("session.pem");
  const std::string retried = dir.file("retried.pem");
  const ClientRun first = s_client(server, {"-tls1_3", "-sess_out", session});
  const ClientRun second = s_client(server, {"-tls1_3", "-sess_in", session, "-sess_out", retried});
  // The session went with its one resumption: the same ticket again is a
  // full handshake.
  const ClientRun third = s_client(server, {"-tls1_3", "-sess_in", session});
  // After a retry request the binder covers the first hello's stand-in,
  // the request and the second hello.
  const ClientRun fourth = s_client(server, {"-tls1_3", "-sess_in", retried, "-groups", "P-521:P-384"});
  const ClientRun fifth = s_client(server, {"-tls1_3", "-sess_in", retried});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 5u);
  EXPECT_EQ(served[0].kind, HandshakeKind::Full);
  EXPECT_EQ(served[1].kind, HandshakeKind::Resumed) << second.all();
  EXPECT_EQ(served[2].kind, HandshakeKind::Full);
  EXPECT_EQ(served[3].kind, HandshakeKind::Resumed) << fourth.all();
  EXPECT_EQ(served[3].group, codec::NamedGroup::secp384r1);
  EXPECT_EQ(served[4].kind, HandshakeKind::Full);
  EXPECT_NE(second.result.out.find("Reused, TLSv1.3"), std::string::npos) << second.all();
  for (const auto& one : served) EXPECT_EQ(one.error, "");
  EXPECT_EQ(served[1].received, "ping\n");
}

}  // namespace
}  // namespace vexa::tls::handshake
