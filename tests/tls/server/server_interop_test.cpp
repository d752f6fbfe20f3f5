// Our server against OpenSSL's s_client on 127.0.0.1, with certificates
// made for the run: each key kind, HelloRetryRequest, the refusals a user
// meets (no common group, no common scheme, no client certificate), ALPN,
// resumption, client certificates, the exporter and the key log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
using testing::FlippingTicketer;
using testing::LoopbackTlsServer;
using testing::made_certs;
using testing::server_config;
using testing::ServedConnection;
using verify::testing::Issued;

// Runs openssl's s_client as a child process against a LoopbackTlsServer and compares what the two
// ends say of the same connection. A test builds a configuration, starts a server for a fixed
// number of connections, runs that many clients one after another, and then takes results(). The
// ServedConnection entries stand in the order the clients ran, and they are checked against the
// text kept in ClientRun. Two helpers further down read the trace of s_client -msg, for tests that
// look at the messages themselves.
struct ClientRun {
  vexa::testing::CommandResult result;
  // Joins both streams, so a search need not know whether s_client wrote a line to its output or
  // its errors.
  std::string all() const { return result.out + result.err; }
};

// s_client to the server with `args`, "ping\n" on its standard input; it
// stays until the server closes.
ClientRun s_client(const LoopbackTlsServer& server, std::vector<std::string> args) {
  // -verify_return_error makes a chain that fails against our CA end the handshake instead of only
  // being reported. -ign_eof keeps s_client reading after "ping\n" has used up its input, so late
  // tickets and alerts still show in its output.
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
  // Two checks, because made_certs can return with a pki but no certificates. It fills the set all
  // at once, so the client's der speaks for every leaf. A skip here keeps the test body from
  // running, and the bodies rely on that when they use the leaves and find openssl.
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
  // The first three rows change only the leaf, and the signature type s_client prints follows from
  // it. The others keep a leaf and narrow one of the client's offers, a suite, a group or a
  // signature scheme, to see the server follow it.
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
    // Asserted, not expected, because the lines below index served[0].
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "") << run.all();
    EXPECT_EQ(served[0].received, "ping\n");
    EXPECT_NE(run.all().find(row.expect), std::string::npos) << run.all();
    // Shows that s_client checked our chain up to the CA given with -CAfile, not merely that the
    // handshake ended.
    EXPECT_NE(run.result.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.all();
    EXPECT_EQ(served[0].sni, "example.com");
  }
}

}  // namespace
}  // namespace vexa::tls::handshake

namespace vexa::tls::handshake {
namespace {

// Writes two digits per byte, high half first, so 0x0A gives "0a" and leading zeros stay. Upper
// case matches s_client's exporter and the marks compared below; lower case matches key log files.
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
    // A line such as "<<< TLS 1.3, Handshake [length 007a], ServerHello" yields "ServerHello", the
    // part after the last comma. One that ends in "InnerContent [length 0001]" has its length cut
    // off at " [". Without a comma, only the four characters of "<<< " are dropped.
    const std::string line = trace.substr(at, end - at);
    const std::size_t comma = line.rfind(", ");
    const std::string what = line.substr(comma == std::string::npos ? 4 : comma + 2);
    out.push_back(what.rfind("RecordHeader", 0) == 0 ? "record" : what.substr(0, what.find(" [")));
    // If the last line has no newline, at becomes npos, the next find fails and the loop ends.
    at = end;
  }
  return out;
}

TEST_F(ServerInteropTest, HelloRetryRequestAsksForTheGroupWeShare) {
  LoopbackTlsServer server(server_config(certs_->ecdsa), 1);
  // s_client sends a key share for P-521, its first group, which our server does not support, and
  // merely lists P-384. The server has to ask for a new hello with a P-384 share.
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
  // The eight entries are four records: the retry request, which TLS 1.3 encodes as a ServerHello,
  // then one with no message, then the real ServerHello, then the first encrypted one with its
  // inner type and message. The size is checked first because the next line takes begin() + 8.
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
    // Only the row that expects a version refusal turns this off; every other TLS 1.2 row must get
    // past the version to reach its own refusal.
    bool tls12 = true;
  };
  // Two rows depend on the leaf being ECDSA: a client that takes only RSA-PSS signatures, or only
  // an ECDHE-RSA suite, shares nothing with it. Changing the leaf would change what these rows
  // refuse.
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
       "alert protocol version",
       false},
      {{"-tls1_2", "-groups", "P-521"},
       ClientAuth::None,
       "peer is incompatible: NoKxGroupsInCommon",
       "alert handshake failure"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       ClientAuth::None,
       "peer is incompatible: NoCipherSuitesInCommon",
       "alert handshake failure"},
      {{"-tls1_2"}, ClientAuth::Mandatory, "peer sent no certificates", "alert certificate required"},
      {{"-tls1_3"}, ClientAuth::Mandatory, "peer sent no certificates", "alert certificate required"},
      {{"-tls1_3", "-alpn", "h2"},
       ClientAuth::None,
       "peer doesn't support any known protocol",
       "no application protocol"},
  };
  for (const Row& row : rows) {
    // Every row configures "http/1.1", but that matters only where the client sends ALPN. The
    // other clients offer none, so they are not refused for it.
    auto config = server_config(certs_->ecdsa, row.auth, {"http/1.1"});
    config->tls12 = row.tls12;
    LoopbackTlsServer server(config, 1);
    const ClientRun run = s_client(server, row.args);
    const auto served = server.results();
    ASSERT_EQ(served.size(), 1u);
    // The server's own error and the alert the client prints are both checked, since a right error
    // could still go out under the wrong alert.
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
  // Mandatory without a certificate is left to the refusals test. These three rows run in both
  // versions, which makes six servers.
  const std::vector<Row> rows = {
      {ClientAuth::Optional, false, 0},
      {ClientAuth::Optional, true, 1},
      {ClientAuth::Mandatory, true, 1},
  };
  for (const Row& row : rows)
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
      LoopbackTlsServer server(server_config(certs_->ecdsa, row.auth), 1);
      std::vector<std::string> args = {version};
      if (row.send_cert) args.insert(args.end(), {"-cert", certs_->client.cert_path, "-key", certs_->client.key_path});
      const ClientRun run = s_client(server, args);
      const auto served = server.results();
      ASSERT_EQ(served.size(), 1u);
      EXPECT_EQ(served[0].error, "") << run.all();
      EXPECT_EQ(served[0].received, "ping\n");
      // A count, not the certificates: s_client sends its leaf alone, so a verified client gives 1
      // and an anonymous one 0.
      EXPECT_EQ(served[0].peer_certificates, row.peer_certificates) << version;
    }
  // A certificate from a CA the server does not know is refused.
  LoopbackTlsServer server(server_config(certs_->ecdsa, ClientAuth::Optional), 1);
  // The RSA leaf is signed by the server's CA, while the verifier trusts only client_ca. Optional
  // excuses a missing certificate, not one that fails to verify. In TLS 1.3 the client has
  // finished its side before the server judges the certificate, so the alert reaches it
  // afterwards.
  const ClientRun run = s_client(server, {"-tls1_3", "-cert", certs_->rsa.cert_path, "-key", certs_->rsa.key_path});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].error, "invalid peer certificate: UnknownIssuer") << run.all();
  EXPECT_NE(run.all().find("alert unknown ca"), std::string::npos) << run.all();
}

TEST_F(ServerInteropTest, AlpnExporterAndKeyLogMatchTheClients) {
  // The server lists h2 first and the client lists http/1.1 first, so the h2 found below shows
  // that the server's order decides.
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
  // Both sides export 32 bytes under the same label, which s_client prints as 64 upper-case
  // digits. Equal values mean both derived the same exporter secret.
  EXPECT_NE(run.result.out.find("Keying material: " + hex_of(served[0].exported, true)), std::string::npos)
      << run.all();
  // Every line of the client's key log, as ours wrote it.
  std::vector<std::string> ours;
  for (const auto& line : key_log->lines) {
    ours.push_back(line.name + " " + hex_of(line.client_random) + " " + hex_of(line.secret));
  }
  // Both lists are sorted because the two sides need not log their secrets in the same order.
  std::sort(ours.begin(), ours.end());
  std::vector<std::string> theirs;
  const std::string file = vexa::testing::read_file(key_log_path);
  for (std::size_t at = 0; at < file.size();) {
    // The min turns a missing final newline into the end of the file, so the last line is still
    // taken and at then passes the size. Lines that start with '#' are comments in the key log
    // format and are skipped.
    const std::size_t end = std::min(file.find('\n', at), file.size());
    const std::string line = file.substr(at, end - at);
    if (!line.empty() && line[0] != '#') theirs.push_back(line);
    at = end + 1;
  }
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  // A full TLS 1.3 handshake without early data logs five secrets: the handshake and the
  // application traffic secret of each side, and the exporter secret.
  EXPECT_EQ(key_log->lines.size(), 5u);
}

TEST_F(ServerInteropTest, TicketsResumeOnceFromTheSessionCache) {
  LoopbackTlsServer server(server_config(certs_->ecdsa), 5);
  vexa::testing::TempDir dir;
  const std::string session = dir.file("session.pem");
  const std::string retried = dir.file("retried.pem");
  const ClientRun first = s_client(server, {"-tls1_3", "-sess_out", session});
  // Spends the ticket in session and saves the new one it receives in retried. The fourth and
  // fifth runs use that second file, so neither depends on the spent ticket.
  const ClientRun second = s_client(server, {"-tls1_3", "-sess_in", session, "-sess_out", retried});
  // The session went with its one resumption: the same ticket again is a
  // full handshake.
  const ClientRun third = s_client(server, {"-tls1_3", "-sess_in", session});
  // After a retry request the binder covers the first hello's stand-in,
  // the request and the second hello.
  const ClientRun fourth = s_client(server, {"-tls1_3", "-sess_in", retried, "-groups", "P-521:P-384"});
  // The fourth run spent this ticket even though it went through a retry request, so the fifth
  // gets a full handshake.
  const ClientRun fifth = s_client(server, {"-tls1_3", "-sess_in", retried});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 5u);
  EXPECT_EQ(served[0].kind, HandshakeKind::Full);
  EXPECT_EQ(served[1].kind, HandshakeKind::Resumed) << second.all();
  EXPECT_EQ(served[2].kind, HandshakeKind::Full);
  // A resumption after a retry request is reported as Resumed, not as FullWithHelloRetryRequest.
  // The group checked next shows that a fresh P-384 exchange took place all the same.
  EXPECT_EQ(served[3].kind, HandshakeKind::Resumed) << fourth.all();
  EXPECT_EQ(served[3].group, codec::NamedGroup::secp384r1);
  EXPECT_EQ(served[4].kind, HandshakeKind::Full);
  EXPECT_NE(second.result.out.find("Reused, TLSv1.3"), std::string::npos) << second.all();
  for (const auto& one : served) EXPECT_EQ(one.error, "");
  EXPECT_EQ(served[1].received, "ping\n");
}

// The bytes s_client -msg prints for the first message it received of
// `type` (e.g. "ServerHello").
base::Bytes received_message_bytes(const std::string& trace, const std::string& type) {
  std::size_t at = 0;
  for (;;) {
    at = trace.find("<<< ", at);
    if (at == std::string::npos) return {};
    const std::size_t eol = trace.find('\n', at);
    if (eol == std::string::npos) return {};
    const std::string line = trace.substr(at, eol - at);
    at = eol + 1;
    // The ", " before the name makes the whole last field match, not just the end of a longer
    // name. at already points past this line, so it marks the start of the hex dump when the loop
    // breaks.
    if (line.size() > type.size() && line.ends_with(", " + type)) break;
  }
  // The dump runs to the next message in either direction. If neither marker follows, both finds
  // give npos and the loop's own min stops at the end of the trace.
  const std::size_t end = std::min(trace.find("<<< ", at), trace.find(">>> ", at));
  base::Bytes out;
  std::string hex;
  for (std::size_t i = at; i < std::min(end, trace.size()); ++i) {
    // Everything but hex digits is passed over, and digits are taken in pairs: "02 00 4f" gives
    // the bytes 2, 0 and 79. The cast is needed because isxdigit is undefined for negative char
    // values.
    if (std::isxdigit(static_cast<unsigned char>(trace[i]))) {
      hex += trace[i];
      if (hex.size() == 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex, nullptr, 16)));
        hex.clear();
      }
    }
  }
  return out;
}

// The server keeps TLS 1.3 on while -tls1_2 holds the client to 1.2. A server that settles for
// less than it supports must say so at the end of its random, which lets a client that offered
// more notice a forced downgrade.
TEST_F(ServerInteropTest, Tls12ServesEachKeyKindWithTheDowngradeMark) {
  struct Row {
    const Issued* leaf;
    std::vector<std::string> args;
    std::string cipher;
  };
  // The leaf decides between the ECDSA and the RSA suites. The last row offers only RSA+SHA256, a
  // PKCS#1 scheme that TLS 1.2 still allows for the handshake signature and TLS 1.3 does not.
  const std::vector<Row> rows = {
      {&certs_->ecdsa, {}, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {&certs_->rsa, {}, "ECDHE-RSA-AES256-GCM-SHA384"},
      {&certs_->rsa, {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-groups", "P-384"}, "ECDHE-RSA-CHACHA20-POLY1305"},
      {&certs_->ecdsa, {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {&certs_->rsa, {"-sigalgs", "RSA+SHA256"}, "ECDHE-RSA-AES256-GCM-SHA384"},
  };
  for (const Row& row : rows) {
    LoopbackTlsServer server(server_config(*row.leaf), 1);
    std::vector<std::string> args = {"-tls1_2", "-msg"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ClientRun run = s_client(server, args);
    const auto served = server.results();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].error, "") << run.all();
    EXPECT_EQ(served[0].received, "ping\n");
    EXPECT_EQ(served[0].kind, HandshakeKind::Full);
    EXPECT_NE(run.result.out.find("Cipher is " + row.cipher), std::string::npos) << run.all();
    EXPECT_NE(run.result.out.find("Extended master secret: yes"), std::string::npos) << run.all();
    EXPECT_NE(run.result.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.all();
    // type, 3-byte length, version, then the random: its last 8 bytes.
    const base::Bytes hello = received_message_bytes(run.result.out, "ServerHello");
    // 1 + 3 + 2 + 32 = 38 bytes reach the end of the random, so its last 8 start at offset 30. The
    // size check keeps subspan(30, 8) inside the message.
    ASSERT_GE(hello.size(), 38u) << run.result.out;
    EXPECT_EQ(hex_of(base::ConstByteSpan(hello).subspan(30, 8), true), "444F574E47524401");
  }
  // With TLS 1.3 off the random is all random: no mark is owed.
  auto config = server_config(certs_->ecdsa);
  config->tls13 = false;
  LoopbackTlsServer server(config, 1);
  // No version option this time, so s_client offers TLS 1.3 as well. A client that did so must
  // abort if it finds the mark in a TLS 1.2 answer, so a mark here would also break the
  // connection.
  const ClientRun run = s_client(server, {"-msg"});
  ASSERT_EQ(server.results().at(0).error, "") << run.all();
  const base::Bytes hello = received_message_bytes(run.result.out, "ServerHello");
  ASSERT_GE(hello.size(), 38u) << run.result.out;
  EXPECT_NE(hex_of(base::ConstByteSpan(hello).subspan(30, 8), true), "444F574E47524401");
}

TEST_F(ServerInteropTest, Tls12ExporterKeyLogAndSessionIds) {
  auto config = server_config(certs_->rsa, ClientAuth::None, {"h2"});
  auto key_log = std::make_shared<vexa::testing::RecordingKeyLog>();
  config->key_log = key_log;
  LoopbackTlsServer server(config, 2);
  vexa::testing::TempDir dir;
  const std::string key_log_path = dir.file("keys.log");
  const std::string session = dir.file("session.pem");
  const ClientRun first = s_client(server, {"-tls1_2", "-alpn", "h2", "-keylogfile", key_log_path, "-keymatexport",
                                            testing::kExportLabel, "-keymatexportlen", "32", "-sess_out", session});
  // Offers no ALPN, which a server configured with h2 accepts, and writes no key log of its own;
  // the server's log still gains a line from it.
  const ClientRun second = s_client(server, {"-tls1_2", "-sess_in", session});
  const auto served = server.results();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].error, "") << first.all();
  EXPECT_EQ(served[0].alpn, base::Bytes({'h', '2'}));
  EXPECT_NE(first.result.out.find("Keying material: " + hex_of(served[0].exported, true)), std::string::npos)
      << first.all();
  // Checked before front(), which is undefined on an empty list.
  ASSERT_GE(key_log->lines.size(), 1u);
  const auto& line = key_log->lines.front();
  EXPECT_EQ(line.name, "CLIENT_RANDOM");
  // The line holds the label, the client random and the master secret in lower-case hex. It is
  // searched for within the client's file, so other lines there do not matter.
  const std::string ours = line.name + " " + hex_of(line.client_random) + " " + hex_of(line.secret);
  EXPECT_NE(vexa::testing::read_file(key_log_path).find(ours), std::string::npos) << ours;

  EXPECT_EQ(served[1].error, "") << second.all();
  // The configuration sets no ticketer, so the session comes back from the server's cache.
  EXPECT_EQ(served[1].kind, HandshakeKind::Resumed);
  EXPECT_EQ(served[1].received, "ping\n");
  EXPECT_NE(second.result.out.find("Reused, TLSv1.2"), std::string::npos) << second.all();
  // One master secret per handshake, each logged once.
  EXPECT_EQ(key_log->lines.size(), 2u);
}

// With a ticketer the session goes to the client sealed in its ticket and
// the ticket brings it back (the server's session cache is not asked, so a
// TLS 1.2 session id alone finds nothing); a ticket that no longer opens
// costs a full handshake, not the connection.
TEST_F(ServerInteropTest, TicketsResumeThroughTheTicketer) {
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string name = version == "-tls1_2" ? "TLSv1.2" : "TLSv1.3";
    auto config = server_config(certs_->ecdsa);
    // The test keeps its own pointer next to the configuration's, so it can read the counters and
    // set refuses while the server runs.
    auto ticketer = std::make_shared<FlippingTicketer>();
    config->ticketer = ticketer;
    LoopbackTlsServer server(config, 4);
    vexa::testing::TempDir dir;
    const std::string session = dir.file("session.pem");
    const ClientRun first = s_client(server, {version, "-sess_out", session});
    // At least one, because a TLS 1.3 server may send several tickets after one handshake.
    EXPECT_GE(ticketer->sealed.load(), 1);
    const ClientRun second = s_client(server, {version, "-sess_in", session});
    // The first client had no ticket to show, so the only one opened so far is the second
    // client's.
    EXPECT_EQ(ticketer->opened.load(), 1);
    // The same ticket once more, or (TLS 1.2) the session id without it.
    const ClientRun third = version == "-tls1_2" ? s_client(server, {version, "-sess_in", session, "-no_ticket"})
                                                 : s_client(server, {version, "-sess_in", session});
    // Set between two clients, so it touches only the fourth connection. None of the later runs
    // writes the session file, which means the stale run shows the very ticket that resumed
    // before.
    ticketer->refuses = true;
    const ClientRun stale = s_client(server, {version, "-sess_in", session});
    const auto served = server.results();
    ASSERT_EQ(served.size(), 4u);
    for (const auto& one : served) EXPECT_EQ(one.error, "");
    EXPECT_EQ(served[0].kind, HandshakeKind::Full) << first.all();
    // The 300 comes from FlippingTicketer::lifetime(), so a change there has to be made here too.
    EXPECT_NE(first.result.out.find("TLS session ticket lifetime hint: 300"), std::string::npos) << first.all();
    EXPECT_EQ(served[1].kind, HandshakeKind::Resumed) << second.all();
    EXPECT_NE(second.result.out.find("Reused, " + name), std::string::npos) << second.all();
    EXPECT_EQ(served[1].received, "ping\n");
    // In TLS 1.3 the same ticket resumes a second time: its state travels inside it, so nothing is
    // used up on the server, unlike the single-use entries of the session cache.
    EXPECT_EQ(served[2].kind, version == "-tls1_2" ? HandshakeKind::Full : HandshakeKind::Resumed) << third.all();
    EXPECT_EQ(served[3].kind, HandshakeKind::Full) << stale.all();
    EXPECT_NE(stale.result.out.find("New, " + name), std::string::npos) << stale.all();
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
