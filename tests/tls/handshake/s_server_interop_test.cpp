// The client against OpenSSL's s_server on 127.0.0.1, started per case with
// certificates made for the run, in what only s_server does here: its
// KeyUpdate on command, its exported keying material, a CertificateRequest,
// data both ways and close_notify, and the refusals of a wrong name, an
// unknown CA and no common group. The cases it shares with gnutls-serv
// (suites, groups, ALPN) are in peer_matrix_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/handshake/socket_loop.hpp"
#include "tls/keys/certified_key.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using testing::SocketTransport;
using verify::testing::IssueOptions;
using verify::testing::Issued;
using verify::testing::KeyKind;
using verify::testing::TestPki;

struct Certs {
  std::unique_ptr<TestPki> pki;
  Issued ca, leaf, stranger;
  Issued client_rsa, client_ec;  // for client authentication
};

Certs* made_certs() {
  static Certs* certs = [] {
    auto* out = new Certs{TestPki::make(), {}, {}, {}, {}, {}};
    if (!out->pki) return out;
    auto ca = out->pki->root("client-test-ca");
    auto stranger = out->pki->root("client-test-stranger");
    if (!ca || !stranger) return out;
    IssueOptions leaf_options{KeyKind::ec("P-256"), verify::testing::leaf_extensions("DNS:example.com")};
    auto leaf = out->pki->issue(*ca, "client-test-leaf", leaf_options);
    if (!leaf) return out;
    const std::string client_extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    auto client_rsa = out->pki->issue(*ca, "client-rsa", {KeyKind::rsa(2048), client_extensions});
    auto client_ec = out->pki->issue(*ca, "client-ec", {KeyKind::ec("P-256"), client_extensions});
    if (!client_rsa || !client_ec) return out;
    out->client_rsa = *client_rsa;
    out->client_ec = *client_ec;
    out->ca = *ca;
    out->stranger = *stranger;
    out->leaf = *leaf;
    return out;
  }();
  return certs;
}

class SServer {
 public:
  // With `stdin_path` the server reads its commands and data from it and
  // writes what it receives to `stdout_path`; otherwise it answers each
  // line reversed. `version` is s_server's flag for the one it speaks.
  SServer(const Certs& certs, std::vector<std::string> extra, std::string stdin_path = {}, std::string stdout_path = {},
          std::string version = "-tls1_3")
      : port_(vexa::testing::free_dual_loopback_port()) {
    std::vector<std::string> argv = {
        *vexa::testing::find_program("openssl"),
        "s_server",
        "-accept",
        "127.0.0.1:" + std::to_string(port_),
        version,
        "-cert",
        certs.leaf.cert_path,
        "-key",
        certs.leaf.key_path,
    };
    // Commands are read only from a talkative server.
    if (stdin_path.empty()) argv.insert(argv.end(), {"-quiet", "-rev"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<vexa::testing::ChildProcess>(argv, stdout_path, std::string(), stdin_path);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<vexa::testing::ChildProcess> child_;
};

using testing::config_trusting;

using testing::Session;

std::unique_ptr<Session> handshake(const SServer& server, ClientConfigPtr config, std::string name = "example.com") {
  return testing::connect_session(server.port(), std::move(config), *codec::parse_server_name(name));
}

class SServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = made_certs();
    if (!certs_->pki || certs_->leaf.der.empty()) GTEST_SKIP() << "openssl is missing or made no certificates";
  }
  const Certs* certs_ = nullptr;
};

TEST_F(SServerTest, DataFlowsBothWaysAndCloseNotifyEndsCleanly) {
  SServer server(*certs_, {});
  auto session = handshake(server, config_trusting(certs_->ca));
  ASSERT_EQ(session->error, "");
  ClientConnection& conn = *session->conn;
  const std::string line = "hello, server\n";
  EXPECT_EQ(conn.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())),
            line.size());
  testing::flush(conn, *session->io);
  EXPECT_EQ(testing::read_plaintext(conn, *session->io, line.size()), "revres ,olleh\n");

  conn.send_close_notify();
  testing::flush(conn, *session->io);
  std::uint8_t buf[64];
  for (;;) {
    auto n = conn.reader().read(buf);
    if (n) {
      EXPECT_EQ(*n, 0u) << "no data after our close_notify";
      break;
    }
    ASSERT_EQ(n.error().kind(), base::IoErrorKind::WouldBlock) << n.error().message();
    ASSERT_EQ(testing::pump(conn, *session->io), "");
  }
}

TEST_F(SServerTest, KeyUpdatesBothWays) {
  // The server reads its commands from a pipe the test writes to.
  vexa::testing::TempDir dir;
  const std::string commands = dir.file("commands");
  const std::string received = dir.file("received");
  ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
  // Held open for reading and writing, the pipe never blocks the server's
  // opening of it (nor this one).
  const int to_server = ::open(commands.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(to_server, 0);
  SServer server(*certs_, {}, commands, received);
  auto session = handshake(server, config_trusting(certs_->ca));
  ASSERT_EQ(session->error, "");
  ClientConnection& conn = *session->conn;
  const auto tell_server = [&](const std::string& text) {
    ASSERT_EQ(::write(to_server, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };

  // KeyUpdate(update_requested), then data under the server's next key.
  tell_server("K\n");
  // The server takes a command only as a line of its own.
  while (!conn.common().queued_key_update_message) ASSERT_EQ(testing::pump(conn, *session->io), "");
  tell_server("after the update\n");
  EXPECT_EQ(testing::read_plaintext(conn, *session->io, 17), "after the update\n");
  // Our answering KeyUpdate leaves ahead of this data, which goes under our
  // next key: the server reads it only if it followed.
  const std::string line = "client data\n";
  conn.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  testing::flush(conn, *session->io);
  tell_server("done\n");
  EXPECT_EQ(testing::read_plaintext(conn, *session->io, 5), "done\n");
  // The server may take its command before our record, and prints what it
  // read in its own time: wait for it.
  EXPECT_TRUE(vexa::testing::eventually(
      [&] { return vexa::testing::read_file(received).find("client data") != std::string::npos; },
      std::chrono::seconds(10)))
      << vexa::testing::read_file(received);
  ::close(to_server);
}

TEST_F(SServerTest, ExportsTheKeyingMaterialTheServerExports) {
  vexa::testing::TempDir dir;
  const std::string commands = dir.file("commands");
  ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
  // A pipe held open for the server, which stays while it has input.
  const int to_server = ::open(commands.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(to_server, 0);
  const std::string label = "EXPORTER-vexa-test";
  struct Case {
    const char* version;
    const char* suite_flag;
    const char* suite;
  };
  const Case cases[] = {
      {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
      {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
      {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    const std::string suite = c.suite;
    SCOPED_TRACE(suite);
    const std::string printed = dir.file("printed-" + suite);
    SServer server(*certs_, {c.suite_flag, suite, "-keymatexport", label, "-keymatexportlen", "40"}, commands, printed,
                   c.version);
    auto session = handshake(server, config_trusting(certs_->ca));
    ASSERT_EQ(session->error, "");
    EXPECT_EQ(session->conn->common().negotiated_version,
              std::string(c.version) == "-tls1_2" ? codec::ProtocolVersion::TLSv1_2 : codec::ProtocolVersion::TLSv1_3);
    std::array<std::uint8_t, 40> ours{};
    ASSERT_TRUE(session->conn->export_keying_material(
        ours, base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
    std::string hex_ours;
    for (const std::uint8_t b : ours) {
      static const char kDigits[] = "0123456789ABCDEF";
      hex_ours += kDigits[b >> 4];
      hex_ours += kDigits[b & 15];
    }
    // The server prints the material once its handshake is done.
    const std::string marker = "Keying material: ";
    std::string theirs;
    EXPECT_TRUE(vexa::testing::eventually(
        [&] {
          const std::string out = vexa::testing::read_file(printed);
          const auto at = out.find(marker);
          if (at == std::string::npos || out.size() < at + marker.size() + 80) return false;
          theirs = out.substr(at + marker.size(), 80);
          return true;
        },
        std::chrono::seconds(20)))
        << vexa::testing::read_file(printed);
    for (char& c : theirs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex_ours, theirs);
  }
  ::close(to_server);
}

// A store that keeps sessions but no group hints, so every hello leads with
// the first configured share.
class StoreForgettingGroups final : public ClientSessionStore {
 public:
  std::string_view name() const override { return "StoreForgettingGroups"; }
  void set_kx_hint(const codec::ServerName&, codec::NamedGroup) override {}
  std::optional<codec::NamedGroup> kx_hint(const codec::ServerName&) const override { return std::nullopt; }
  void set_tls12_session(const codec::ServerName& server, Tls12ClientSession session) override {
    kept_.set_tls12_session(server, std::move(session));
  }
  std::optional<Tls12ClientSession> tls12_session(const codec::ServerName& server) const override {
    return kept_.tls12_session(server);
  }
  void remove_tls12_session(const codec::ServerName& server) override { kept_.remove_tls12_session(server); }
  void insert_tls13_ticket(const codec::ServerName& server, Tls13ClientSession ticket) override {
    kept_.insert_tls13_ticket(server, std::move(ticket));
  }
  std::optional<Tls13ClientSession> take_tls13_ticket(const codec::ServerName& server) override {
    return kept_.take_tls13_ticket(server);
  }

 private:
  ClientSessionMemoryCache kept_;
};

// Connections of one configuration to one server: the first makes a full
// handshake, the later ones resume what it stored (a TLS 1.3 ticket, a TLS
// 1.2 ticket, a TLS 1.2 session id) and report the stored chain. A server
// that takes only P-256, asked by a client that forgets it did, answers
// every hello with a HelloRetryRequest, so the resumed hellos' binders must
// cover the retry (s_server refuses a wrong one).
TEST_F(SServerTest, ResumesWithTicketsAndSessionIds) {
  struct Case {
    const char* what;
    std::string version;
    std::vector<std::string> extra;
    HandshakeKind first = HandshakeKind::Full;
  };
  const Case cases[] = {
      {"TLS 1.3 ticket", "-tls1_3", {}},
      {"TLS 1.3 ticket after a HelloRetryRequest",
       "-tls1_3",
       {"-groups", "P-256"},
       HandshakeKind::FullWithHelloRetryRequest},
      {"TLS 1.2 ticket", "-tls1_2", {}},
      {"TLS 1.2 session id", "-tls1_2", {"-no_ticket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SServer server(*certs_, c.extra, {}, {}, c.version);
    auto config = std::make_shared<ClientConfig>(*config_trusting(certs_->ca));
    if (c.first == HandshakeKind::FullWithHelloRetryRequest)
      config->session_store = std::make_shared<StoreForgettingGroups>();
    std::vector<base::Bytes> first_chain;
    for (int i = 0; i < 3; ++i) {
      auto session = handshake(server, config);
      ASSERT_EQ(session->error, "");
      const ClientData& data = session->conn->data();
      EXPECT_EQ(data.handshake_kind, i == 0 ? c.first : HandshakeKind::Resumed) << "connection " << i;
      if (c.first == HandshakeKind::FullWithHelloRetryRequest) {
        EXPECT_EQ(data.kx_group, codec::NamedGroup::secp256r1) << "connection " << i;
      }
      if (i == 0) first_chain = session->conn->peer_certificates();
      EXPECT_EQ(session->conn->peer_certificates(), first_chain);
      // A round trip, so that tickets sent after the handshake are read.
      session->send("resumed\n");
      EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, 8), "demuser\n");
      // A session that ends without close_notify is not resumable.
      session->conn->send_close_notify();
      testing::flush(*session->conn, *session->io);
    }
  }
}

keys::CertifiedKeyPtr certified(const Issued& issued) {
  auto key = verify::parse_private_key_pem(vexa::testing::read_file(issued.key_path));
  if (!key) return nullptr;
  auto made = keys::CertifiedKey::from_der({issued.der}, *key, keys::library_key_provider());
  return made ? std::make_shared<const keys::CertifiedKey>(std::move(*made)) : nullptr;
}

// A server that insists on a certificate from our CA: each kind of key
// under each version passes; without one the server refuses.
TEST_F(SServerTest, PresentsAClientCertificateWhenAsked) {
  struct Case {
    std::string version;
    const Issued* client;
    std::string error;
  };
  const Case cases[] = {
      {"-tls1_3", &certs_->client_rsa, ""},
      {"-tls1_3", &certs_->client_ec, ""},
      {"-tls1_2", &certs_->client_rsa, ""},
      {"-tls1_2", &certs_->client_ec, ""},
      {"-tls1_3", nullptr, "received fatal alert: CertificateRequired"},
      {"-tls1_2", nullptr, "received fatal alert: HandshakeFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.client ? " with " + c.client->cert_path : " without a certificate"));
    SServer server(*certs_, {"-Verify", "1", "-CAfile", certs_->ca.cert_path}, {}, {}, c.version);
    auto config = std::make_shared<ClientConfig>(*config_trusting(certs_->ca));
    if (c.client) {
      config->client_certificate = certified(*c.client);
      ASSERT_TRUE(config->client_certificate);
    }
    auto session = handshake(server, config);
    if (!c.error.empty()) {
      // TLS 1.3 ends on the server's alert after our Finished.
      std::string error = session->error;
      for (int i = 0; i < 50 && error.empty(); ++i) {
        session->send("x\n");
        error = testing::pump(*session->conn, *session->io);
      }
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_EQ(session->error, "");
    session->send("mtls\n");
    EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, 5), "sltm\n");
  }
}

TEST_F(SServerTest, QueuesDataWrittenBeforeTheHandshakeEnds) {
  SServer server(*certs_, {});
  auto session = std::make_unique<Session>();
  session->fd = testing::connect_loopback(server.port());
  ASSERT_GE(session->fd, 0);
  session->io = std::make_unique<SocketTransport>(session->fd);
  auto conn = ClientConnection::create(config_trusting(certs_->ca), *codec::parse_server_name("example.com"));
  ASSERT_TRUE(conn);
  const std::string early(70000, 'x');
  EXPECT_EQ(conn->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(early.data()), early.size())),
            65536u);
  EXPECT_EQ(testing::drive_handshake(*conn, *session->io), "");
  const std::string line = "\n";
  conn->write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  testing::flush(*conn, *session->io);
  // The server answers in pieces of its own; what counts is that all of it
  // arrived, and nothing more.
  std::string reply;
  while (std::count(reply.begin(), reply.end(), 'x') < 65536) {
    const std::string more = testing::read_plaintext(*conn, *session->io, 1);
    if (more.empty()) break;
    reply += more;
  }
  EXPECT_EQ(std::count(reply.begin(), reply.end(), 'x'), 65536);
}

TEST_F(SServerTest, AnswersACertificateRequestWithAnEmptyCertificate) {
  // The server asks for a client certificate but does not insist.
  SServer server(*certs_, {"-verify", "1"});
  auto session = handshake(server, config_trusting(certs_->ca));
  ASSERT_EQ(session->error, "");
  ClientConnection& conn = *session->conn;
  const std::string line = "anonymous\n";
  conn.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  testing::flush(conn, *session->io);
  EXPECT_EQ(testing::read_plaintext(conn, *session->io, line.size()), "suomynona\n");
}

TEST_F(SServerTest, RefusalsReadAsTheirTexts) {
  struct Case {
    const char* what;
    const Issued* root;
    std::string name;
    std::vector<std::string> server;
    std::string error;
    bool we_alerted;
  };
  const Case cases[] = {
      {"unknown CA", &certs_->stranger, "example.com", {}, "invalid peer certificate: UnknownIssuer", true},
      {"wrong name",
       &certs_->ca,
       "localhost",
       {},
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
       "example.com",
       true},
      {"no common group",
       &certs_->ca,
       "example.com",
       {"-groups", "P-521"},
       "received fatal alert: HandshakeFailure",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SServer server(*certs_, c.server);
    auto session = handshake(server, config_trusting(*c.root), c.name);
    EXPECT_EQ(session->error, c.error);
    ASSERT_TRUE(session->conn);
    EXPECT_EQ(session->conn->common().sent_fatal_alert, c.we_alerted);
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
