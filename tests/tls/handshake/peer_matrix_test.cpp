// The client against two servers of other makes, OpenSSL's s_server and
// GnuTLS's gnutls-serv, started per case on 127.0.0.1 with chains made for
// the run (root, intermediate, leaf of one key kind): each kind of chain,
// each suite and group of TLS 1.3 (a HelloRetryRequest for the groups not
// offered first) and of TLS 1.2, ALPN, our own key update, and the two ends
// of a session; then nginx for a plain request and its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/nginx_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/handshake/socket_loop.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/pinning.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/test_pki.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {
namespace {

using codec::CipherSuite;
using codec::NamedGroup;
using verify::testing::Issued;
using verify::testing::KeyKind;
using verify::testing::TestPki;

// Root, intermediate and leaf (for example.com), all of one key kind.
struct Chain {
  // Points at the literal in chain_kinds(), which outlives each chain; used to name the chain in
  // traces.
  const char* kind;
  Issued root, intermediate, leaf;
  // Read by gnutls-serv, which takes the chain as one file; s_server is given the leaf and the
  // intermediate as separate files.
  std::string chain_path;  // leaf then intermediate, PEM
};

// One row of the table the chains are made from. sign_args goes unchanged into the making of all
// three certificates of a chain.
struct ChainKind {
  const char* name;
  KeyKind key;
  std::vector<std::string> sign_args;
};

// The order is part of the contract: the TLS 1.2 cases pick chains by index, and the fixture's
// chain() takes index 1 by default. Add new kinds at the end. Ed25519 has no digest argument
// because the scheme does its own hashing.
const std::vector<ChainKind>& chain_kinds() {
  static const std::vector<ChainKind> kinds = {
      {"RSA-2048", KeyKind::rsa(2048), {"-sha256"}},
      {"ECDSA P-256", KeyKind::ec("P-256"), {"-sha256"}},
      {"ECDSA P-384", KeyKind::ec("P-384"), {"-sha384"}},
      {"ECDSA P-521", KeyKind::ec("P-521"), {"-sha512"}},
      {"Ed25519", KeyKind::ed25519(), {}},
  };
  return kinds;
}

// chains holds fewer entries than chain_kinds() when making them stopped early; SetUp compares the
// two sizes to find out.
struct Pki {
  std::unique_ptr<TestPki> pki;
  std::vector<Chain> chains;
};

const Pki& made_pki() {
  // Made on the first call and shared by the tests of this process, since generating the keys and
  // certificates anew for each test would be slow. The object lives until the process ends, so
  // references to its chains stay valid.
  static const Pki* made = [] {
    auto* out = new Pki{TestPki::make(), {}};
    // Each failure returns what was made so far instead of aborting, which leaves the decision to
    // skip, and the reason to print, to SetUp.
    if (!out->pki) return out;
    for (const ChainKind& kind : chain_kinds()) {
      // The index of the chain being made keeps the names apart within the one TestPki: "root-0",
      // "int-0", "leaf-0", then "root-1" and so on.
      const std::string tag = std::to_string(out->chains.size());
      auto root = out->pki->root("root-" + tag, {kind.key, verify::testing::ca_extensions(), 30, kind.sign_args});
      if (!root) return out;
      auto intermediate =
          out->pki->issue(*root, "int-" + tag, {kind.key, verify::testing::ca_extensions(), 30, kind.sign_args});
      if (!intermediate) return out;
      auto leaf = out->pki->issue(*intermediate, "leaf-" + tag,
                                  {kind.key, verify::testing::leaf_extensions("DNS:example.com"), 30, kind.sign_args});
      if (!leaf) return out;
      const std::string chain_path = out->pki->file("chain-" + tag + ".pem");
      // The leaf has to come first, followed by its issuer. The root is left out, as the client
      // already has it as its trust anchor.
      vexa::testing::write_file(
          chain_path, vexa::testing::read_file(leaf->cert_path) + vexa::testing::read_file(intermediate->cert_path));
      // Appended only once all three certificates and the joined file are there, so a chain found
      // in the vector is whole.
      out->chains.push_back({kind.name, *root, *intermediate, *leaf, chain_path});
    }
    return out;
  }();
  return *made;
}

enum class Make { OpenSsl, GnuTls };

// What a case asks of the server; empty: the server's defaults.
struct ServerOptions {
  std::string suite;   // OpenSSL's name
  std::string group;   // OpenSSL's name: X25519, P-256, P-384
  std::string alpn;    // comma-separated
  bool tls12 = false;  // TLS 1.2 alone instead of TLS 1.3 alone
};

// Names GnuTLS's priority strings use for OpenSSL's.
std::string gnutls_cipher(const std::string& openssl) {
  // Two spellings of one cipher: the TLS 1.3 suites are named like TLS_AES_128_GCM_SHA256, the TLS
  // 1.2 ones like ECDHE-RSA-AES128-GCM-SHA256.
  if (openssl.find("AES_128_GCM") != std::string::npos || openssl.find("AES128-GCM") != std::string::npos) {
    return "AES-128-GCM";
  }
  if (openssl.find("AES_256_GCM") != std::string::npos || openssl.find("AES256-GCM") != std::string::npos) {
    return "AES-256-GCM";
  }
  // Anything not matched above lands here, so a suite with another cipher needs its own branch
  // before it is used in a case.
  return "CHACHA20-POLY1305";
}
std::string gnutls_group(const std::string& openssl) {
  if (openssl == "P-256") return "GROUP-SECP256R1";
  if (openssl == "P-384") return "GROUP-SECP384R1";
  // The same holds for groups: a name other than the two above is taken for X25519.
  return "GROUP-X25519";
}

// One server process of either make, started by the constructor and reached through port(). The
// two makes differ in their command line, built by argv_for(), and in how they answer a line,
// which answer_to() evens out so that the tests can share their bodies.
class Server {
 public:
  // s_server answers each line reversed, gnutls-serv echoes it.
  // Started on a drawn port until the child itself listens there: a port
  // drawn by another test at the same time makes this one's bind fail.
  Server(Make make, const Chain& chain, const ServerOptions& options) : make_(make) {
    // Each attempt draws a fresh port and starts a fresh child. port_ has to be set before
    // argv_for() runs, because the port goes into the command line. After five failures the
    // constructor still returns normally, and the test's connection attempt has to show it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = vexa::testing::free_dual_loopback_port();
      child_ = std::make_unique<vexa::testing::ChildProcess>(argv_for(chain, options));
      if (wait_listening()) return;
      child_->stop();
    }
  }
  std::uint16_t port() const { return port_; }
  std::string answer_to(const std::string& line) const {
    if (make_ == Make::GnuTls) return line;
    // Starting at rbegin() + 1 leaves out the final newline, which is put back behind the reversed
    // text: "last\n" becomes "tsal\n". The line must therefore end in a newline and must not be
    // empty. The length stays the same in both makes.
    std::string reversed(line.rbegin() + 1, line.rend());
    return reversed + "\n";
  }
  // Ends the process while the test still holds its connection, for the case of a server that
  // vanishes without a close_notify.
  void kill() { child_->stop(); }

 private:
  // Until the child listens on port_ (true) or has ended (false).
  bool wait_listening() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Asks about this child's own listening socket. A plain connection attempt could succeed
      // against another process that took the port first.
      if (vexa::testing::process_listens_on(child_->pid(), port_)) return true;
      // The wait is also the pause between two polls. A child that ended, for instance because its
      // bind failed, is noticed within 20 ms instead of after the full minute.
      if (child_->wait(std::chrono::milliseconds(20))) return false;
    }
    return false;
  }
  // Finds the programs without checking the result: SetUp has skipped the test unless gnutls-serv
  // was found and openssl made the chains.
  std::vector<std::string> argv_for(const Chain& chain, const ServerOptions& options) const {
    std::vector<std::string> argv;
    if (make_ == Make::OpenSsl) {
      argv = {*vexa::testing::find_program("openssl"),
              "s_server",
              "-accept",
              "127.0.0.1:" + std::to_string(port_),
              options.tls12 ? "-tls1_2" : "-tls1_3",
              "-quiet",
              "-rev",
              "-cert",
              chain.leaf.cert_path,
              "-key",
              chain.leaf.key_path,
              "-cert_chain",
              chain.intermediate.cert_path};
      // OpenSSL keeps TLS 1.2 ciphers and TLS 1.3 suites in separate lists, each with its own
      // option; a name given to the wrong one would not restrict the handshake.
      if (!options.suite.empty()) argv.insert(argv.end(), {options.tls12 ? "-cipher" : "-ciphersuites", options.suite});
      // Leaves the server a single group. When the client's first key share is for another one, a
      // TLS 1.3 server has to ask again with a HelloRetryRequest.
      if (!options.group.empty()) argv.insert(argv.end(), {"-groups", options.group});
      if (!options.alpn.empty()) argv.insert(argv.end(), {"-alpn", options.alpn});
    } else {
      // Priority strings are read from left to right, so each restriction first removes all and
      // then adds one. Suite TLS_AES_128_GCM_SHA256 with group P-256 appends
      // ":-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1".
      std::string priority = options.tls12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2" : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
      if (!options.suite.empty()) priority += ":-CIPHER-ALL:+" + gnutls_cipher(options.suite);
      if (!options.group.empty()) priority += ":-GROUP-ALL:+" + gnutls_group(options.group);
      // gnutls-serv listens on every address; the test reaches it on
      // 127.0.0.1 only.
      argv = {*vexa::testing::find_program("gnutls-serv"),
              "--port=" + std::to_string(port_),
              "--echo",
              "--quiet",
              "--disable-client-cert",
              "--priority=" + priority,
              "--x509certfile=" + chain.chain_path,
              "--x509keyfile=" + chain.leaf.key_path};
      // One --alpn per protocol.
      for (std::size_t at = 0; !options.alpn.empty() && at != std::string::npos;) {
        // For "h2,http/1.1" the comma is at 2: the first turn adds "--alpn=h2" and moves to 3. The
        // second finds no comma, takes the rest because npos as a length means up to the end, and
        // ends the loop by setting at to npos.
        const std::size_t comma = options.alpn.find(',', at);
        argv.push_back("--alpn=" + options.alpn.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 1;
      }
    }
    return argv;
  }

  Make make_;
  std::uint16_t port_ = 0;
  std::unique_ptr<vexa::testing::ChildProcess> child_;
};

using testing::config_for;

// The name has to parse, as the result is dereferenced unchecked. The default is the DNS name in
// the leaves made above.
std::unique_ptr<testing::Session> connect(std::uint16_t port, ClientConfigPtr config,
                                          std::string name = "example.com") {
  return testing::connect_session(port, std::move(config), *codec::parse_server_name(name));
}

const char* make_name(Make make) { return make == Make::OpenSsl ? "s_server" : "gnutls-serv"; }

class PeerMatrix : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running. Without gnutls-serv the s_server half is skipped
  // too, as each test loops over both makes.
  void SetUp() override {
    if (!vexa::testing::find_program("gnutls-serv")) GTEST_SKIP() << "gnutls-serv is missing";
    if (made_pki().chains.size() != chain_kinds().size()) {
      GTEST_SKIP() << "openssl is missing or made no chains: "
                   << (made_pki().pki ? made_pki().pki->last_error() : std::string());
    }
  }
  // Index 1 is the ECDSA P-256 chain, used where the kind of key is not what is tested.
  const Chain& chain(std::size_t i = 1) const { return made_pki().chains.at(i); }
  static constexpr Make kMakes[] = {Make::OpenSsl, Make::GnuTls};
};

TEST_F(PeerMatrix, EachKindOfChainVerifiesAndCarriesData) {
  for (const Make make : kMakes) {
    for (const Chain& c : made_pki().chains) {
      SCOPED_TRACE(std::string(make_name(make)) + ", " + c.kind);
      Server server(make, c, {});
      // Trusts this chain's root alone, so the handshake succeeds only if the client builds the
      // path through the intermediate the server sends.
      auto session = connect(server.port(), testing::config_trusting(c.root));
      ASSERT_EQ(session->error, "");
      // The certificates as the server sent them, leaf first; the root is not among them.
      EXPECT_EQ(session->conn->peer_certificates(), (std::vector<base::Bytes>{c.leaf.der, c.intermediate.der}));
      session->send("chain of " + std::string(c.kind) + "\n");
      const std::string want = server.answer_to("chain of " + std::string(c.kind) + "\n");
      EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, want.size()), want);
    }
  }
}

TEST_F(PeerMatrix, EachSuiteAndGroup) {
  using enum HandshakeKind;
  struct Case {
    const char* suite;
    const char* group;
    CipherSuite want_suite;
    NamedGroup want_group;
    HandshakeKind kind;
  };
  // The last column follows from the group: the client's first hello carries an X25519 share, so
  // X25519 finishes in one pass, while P-256 and P-384 cost a HelloRetryRequest. The group and the
  // kind are checked separately below, so a retry that settles on the right group where none was
  // due still fails.
  const Case cases[] = {
      {"TLS_AES_128_GCM_SHA256", "X25519", CipherSuite::TLS13_AES_128_GCM_SHA256, NamedGroup::X25519, Full},
      {"TLS_AES_256_GCM_SHA384", "X25519", CipherSuite::TLS13_AES_256_GCM_SHA384, NamedGroup::X25519, Full},
      {"TLS_CHACHA20_POLY1305_SHA256", "X25519", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, NamedGroup::X25519, Full},
      {"TLS_AES_128_GCM_SHA256", "P-256", CipherSuite::TLS13_AES_128_GCM_SHA256, NamedGroup::secp256r1,
       FullWithHelloRetryRequest},
      {"TLS_AES_256_GCM_SHA384", "P-384", CipherSuite::TLS13_AES_256_GCM_SHA384, NamedGroup::secp384r1,
       FullWithHelloRetryRequest},
      {"TLS_CHACHA20_POLY1305_SHA256", "P-256", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, NamedGroup::secp256r1,
       FullWithHelloRetryRequest},
      {"TLS_CHACHA20_POLY1305_SHA256", "P-384", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, NamedGroup::secp384r1,
       FullWithHelloRetryRequest},
  };
  for (const Make make : kMakes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(make_name(make)) + ", " + c.suite + ", " + c.group);
      Server server(make, chain(), {c.suite, c.group, {}});
      auto session = connect(server.port(), testing::config_trusting(chain().root));
      ASSERT_EQ(session->error, "");
      const ClientData& data = session->conn->data();
      EXPECT_EQ(data.suite, c.want_suite);
      EXPECT_EQ(data.kx_group, c.want_group);
      EXPECT_EQ(data.handshake_kind, c.kind);
      session->send("suite\n");
      // Six bytes for either make, since reversing keeps the length: "suite\n" comes back as it is
      // or as "etius\n".
      EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, 6), server.answer_to("suite\n"));
    }
  }
}

TEST_F(PeerMatrix, Tls12SuitesGroupsAndChains) {
  struct Case {
    std::size_t chain;  // index into the chain kinds
    const char* suite;
    const char* group;
    CipherSuite want_suite;
    NamedGroup want_group;
  };
  using enum CipherSuite;
  // The suite has to fit the chain's key: RSA suites go with chain 0, ECDSA ones with chains 1 and
  // 2. Chain 4 is Ed25519, which TLS 1.2 also negotiates under the ECDSA suites.
  const Case cases[] = {
      {0, "ECDHE-RSA-AES128-GCM-SHA256", "X25519", TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, NamedGroup::X25519},
      {0, "ECDHE-RSA-AES256-GCM-SHA384", "P-256", TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, NamedGroup::secp256r1},
      {0, "ECDHE-RSA-CHACHA20-POLY1305", "P-384", TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, NamedGroup::secp384r1},
      {1, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-384", TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, NamedGroup::secp384r1},
      {2, "ECDHE-ECDSA-AES256-GCM-SHA384", "X25519", TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, NamedGroup::X25519},
      {1, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-256", TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
       NamedGroup::secp256r1},
      {4, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, NamedGroup::X25519},
  };
  for (const Make make : kMakes) {
    for (const Case& c : cases) {
      const Chain& served = made_pki().chains.at(c.chain);
      SCOPED_TRACE(std::string(make_name(make)) + ", " + served.kind + ", " + c.suite + ", " + c.group);
      Server server(make, served, {c.suite, c.group, {}, true});
      auto session = connect(server.port(), testing::config_trusting(served.root));
      ASSERT_EQ(session->error, "");
      // The suite alone would imply the version, but checking it first gives a clearer failure if
      // the server's version option had no effect.
      EXPECT_EQ(session->conn->common().negotiated_version, codec::ProtocolVersion::TLSv1_2);
      const ClientData& data = session->conn->data();
      EXPECT_EQ(data.suite, c.want_suite);
      EXPECT_EQ(data.kx_group, c.want_group);
      EXPECT_EQ(session->conn->peer_certificates(),
                (std::vector<base::Bytes>{served.leaf.der, served.intermediate.der}));
      // Two round trips: the second under records numbered past the first.
      for (const char* line : {"tls 1.2\n", "again\n"}) {
        session->send(line);
        const std::string want = server.answer_to(line);
        EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, want.size()), want);
      }
    }
  }
}

TEST_F(PeerMatrix, AlpnChosenNoneOrUnoffered) {
  struct Case {
    const char* what;
    std::string server;
    std::vector<std::string> offered;
    std::optional<std::string> chosen;
  };
  // The two rows without a result still expect a working handshake: if either side has no ALPN
  // list, nothing is negotiated and the connection goes on.
  const Case cases[] = {
      {"chosen", "h2,http/1.1", {"http/1.1"}, "http/1.1"},
      {"server has none", "", {"h2", "http/1.1"}, std::nullopt},
      {"client offers none", "h2", {}, std::nullopt},
  };
  for (const Make make : kMakes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(make_name(make)) + ", " + c.what);
      Server server(make, chain(), {{}, {}, c.server});
      auto session = connect(server.port(), testing::config_trusting(chain().root, c.offered));
      ASSERT_EQ(session->error, "");
      const auto& alpn = session->conn->alpn_protocol();
      // Has to stop the test on a mismatch, as the comparison below dereferences alpn whenever a
      // protocol was expected.
      ASSERT_EQ(alpn.has_value(), c.chosen.has_value());
      if (c.chosen) {
        EXPECT_EQ(std::string(alpn->begin(), alpn->end()), *c.chosen);
      }
    }
  }
}

// AES-128-GCM whose keys last eight records, so that a short session
// meets the write limit several times.
const keys::Tls13Suite& short_lived_aes128() {
  // A copy of the real suite with only the limit changed. It is static because the provider stores
  // its address, which has to stay valid as long as a connection uses it.
  static const keys::Tls13Suite suite = [] {
    keys::Tls13Suite s = keys::tls13_aes_128_gcm_sha256();
    s.confidentiality_limit = 8;
    return s;
  }();
  return suite;
}

TEST_F(PeerMatrix, OurKeyUpdatesAtTheWriteLimit) {
  for (const Make make : kMakes) {
    SCOPED_TRACE(make_name(make));
    Server server(make, chain(), {});
    // The provider, and the configuration below, are copied before they are changed, so the
    // lowered limit stays within this test.
    auto provider = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
    provider->cipher_suites = {&short_lived_aes128()};
    auto config = std::make_shared<ClientConfig>(*testing::config_trusting(chain().root));
    config->provider = provider;
    auto session = connect(server.port(), config);
    ASSERT_EQ(session->error, "");
    std::string want;
    // 40 lines against a limit of eight records per key, so the limit is reached several times.
    // The answers are gathered in want and compared in one piece at the end.
    for (int i = 0; i < 40; ++i) {
      const std::string line = "record " + std::to_string(i) + "\n";
      session->send(line);
      want += server.answer_to(line);
    }
    // Each record went under a key that had sent fewer than nine: the key
    // changed every eight records, and the server read all of them only
    // because it followed each KeyUpdate (and answered each request with
    // one of its own, which we followed).
    EXPECT_LE(session->conn->common().record_layer.write_seq(), 9u);
    // A wrong key on either side would break decryption from that record on, so the complete text
    // in the right order shows that both directions kept in step.
    EXPECT_EQ(testing::read_plaintext(*session->conn, *session->io, want.size()), want);
  }
}

TEST_F(PeerMatrix, CloseNotifyEndsCleanlyAKilledServerDoesNot) {
  for (const Make make : kMakes) {
    SCOPED_TRACE(make_name(make));
    std::uint8_t buf[64];
    {
      Server server(make, chain(), {});
      auto session = connect(server.port(), testing::config_trusting(chain().root));
      ASSERT_EQ(session->error, "");
      // The alert is put on the wire by the flush that follows; the server answers it with its own
      // close_notify.
      session->conn->send_close_notify();
      testing::flush(*session->conn, *session->io);
      for (;;) {
        auto n = session->conn->reader().read(buf);
        // A read has three outcomes here: zero bytes is the clean end, WouldBlock means more has
        // to be pumped from the socket, and any other error fails the test.
        if (n) {
          EXPECT_EQ(*n, 0u) << "the server's close_notify, nothing after ours";
          break;
        }
        ASSERT_EQ(n.error().kind(), base::IoErrorKind::WouldBlock) << n.error().message();
        ASSERT_EQ(testing::pump(*session->conn, *session->io), "");
      }
    }
    {
      Server server(make, chain(), {});
      auto session = connect(server.port(), testing::config_trusting(chain().root));
      ASSERT_EQ(session->error, "");
      // A round trip first: a server killed with our bytes unread would
      // reset the connection instead of ending it.
      session->send("last\n");
      ASSERT_EQ(testing::read_plaintext(*session->conn, *session->io, 5), server.answer_to("last\n"));
      server.kill();
      std::string last;
      // Pumps until a turn reports something. The limit of 100 turns keeps a connection that stays
      // open from looping forever; last is then still empty and the check below fails.
      for (int i = 0; i < 100 && last.empty(); ++i) last = testing::pump(*session->conn, *session->io);
      EXPECT_EQ(last, "EOF");
      auto n = session->conn->reader().read(buf);
      ASSERT_FALSE(n);
      // The socket's end without a close_notify must come out as an error and not as zero bytes,
      // otherwise a cut-off stream would look like a complete one.
      EXPECT_EQ(n.error().kind(), base::IoErrorKind::UnexpectedEof);
    }
  }
}

// nginx's own certificate is self-signed: pinned by its SHA-256 digest,
// as `openssl x509 -fingerprint -sha256` prints it.
std::optional<verify::Fingerprint> fingerprint_of(const std::string& cert_path) {
  const auto printed = vexa::testing::run_command(
      {*vexa::testing::find_program("openssl"), "x509", "-in", cert_path, "-noout", "-fingerprint", "-sha256"});
  const auto eq = printed.out.find('=');
  if (printed.status != 0 || eq == std::string::npos) return std::nullopt;
  verify::Fingerprint out{};
  std::size_t n = 0;
  // The digest is printed as "AB:CD:...", so each byte starts three characters after the last, two
  // digits and a colon. The first condition makes sure both digits are there, the second stops at
  // the last byte of the array.
  for (std::size_t at = eq + 1; at + 1 < printed.out.size() && n < out.size(); at += 3) {
    out[n++] = static_cast<std::uint8_t>(std::stoi(printed.out.substr(at, 2), nullptr, 16));
  }
  // Output that ended early would leave the remaining bytes zero, so a partly filled pin is
  // refused.
  if (n != out.size()) return std::nullopt;
  return out;
}

// nginx 1.22 speaks TLS 1.3 only when told to: its default server is one
// of TLS 1.2.
TEST(NginxPeer, PlainRequestAndResponse) {
  // Drawn before nginx starts because the number is written into the extra server block below.
  const std::uint16_t tls13_port = vexa::testing::free_tcp_port();
  auto nginx = vexa::testing::NginxPeer::start(
      {.tls = true,
       .cert_name = "b.c",
       .http_servers = "server {\n  listen 127.0.0.1:" + std::to_string(tls13_port) +
                       " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_certificate {prefix}/cert.pem;\n"
                       "  ssl_certificate_key {prefix}/key.pem;\n"
                       "  location / { return 200 \"tls13 sni=$ssl_server_name\\n\"; }\n}\n"});
  if (!nginx) GTEST_SKIP() << "nginx or openssl is missing";
  // The extra server block has its own listener, so the test waits for that port itself before
  // connecting to it.
  ASSERT_TRUE(vexa::testing::wait_for_tcp_port(tls13_port, std::chrono::seconds(30)));
  const auto pin = fingerprint_of(nginx->prefix() + "/cert.pem");
  ASSERT_TRUE(pin);
  const auto pinned = [&] {
    return config_for(std::make_shared<verify::FingerprintVerifier>(verify::default_supported_algorithms(), *pin));
  };

  struct Case {
    std::uint16_t port;
    codec::ProtocolVersion version;
    std::string answer;
  };
  // The second answer repeats the name nginx took from the client's hello, so it also shows that
  // "b.c" was sent as SNI.
  const Case cases[] = {
      {nginx->tls_port(), codec::ProtocolVersion::TLSv1_2, ""},
      {tls13_port, codec::ProtocolVersion::TLSv1_3, "tls13 sni=b.c\n"},
  };
  for (const Case& c : cases) {
    auto session = connect(c.port, pinned(), "b.c");
    ASSERT_EQ(session->error, "") << nginx->error_log();
    EXPECT_EQ(session->conn->common().negotiated_version, c.version);
    // "Connection: close" makes nginx end the connection after the response, and that end is what
    // stops the reading loop below.
    session->send("GET / HTTP/1.1\r\nHost: b.c\r\nConnection: close\r\n\r\n");
    std::string reply;
    for (;;) {
      // Asks for at least one byte per turn, as the length of the response is not known
      // beforehand; an empty result means nothing more will come.
      const std::string more = testing::read_plaintext(*session->conn, *session->io, 1);
      if (more.empty()) break;
      reply += more;
    }
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
    EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace vexa::tls::handshake
