/*
 * Runs the TLS client connector against real peers on the loopback interface: an openssl child
 * process that sends each line back reversed, and a bare socket that hangs up in mid-handshake.
 * The fixture makes the test certificates once for the suite and gives each test its own runtime,
 * root store and connector. A connection attempt dials TCP first and then hands the socket to the
 * connector with a server name, an ALPN list and the skip flag. The cases check which certificates
 * and names are accepted, which protocol is agreed, which errors come out, and that a stream can
 * be used by a series of tasks.
 */
#include "tls/stream/client_connect.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rt/dialer.hpp"
#include "support/error_text.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_connectors.hpp"

namespace vexa::tls {
namespace {

using base::BaseError;
using io::Task;
using testing::ChildProcess;
using testing::error_text;
using testing::TestCerts;
using testing::TestRuntime;
using namespace std::chrono_literals;

// `openssl s_server` in its line-reversing mode, as the TLS peer.
class SServer {
 public:
  // The port is picked before the child starts because it is part of the arguments. The program
  // lookup is dereferenced unchecked: the fixture skips its tests when no certificates could be
  // made.
  SServer(const std::string& cert, const std::string& key, const std::string& alpn) {
    port_ = testing::free_tcp_port();
    std::vector<std::string> argv = {*testing::find_program("openssl"),    "s_server", "-quiet", "-rev", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",    cert,     "-key", key};
    // Without the flag the server takes no part in ALPN, which differs from offering an empty
    // list.
    if (!alpn.empty()) argv.insert(argv.end(), {"-alpn", alpn});
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("out"), dir_.file("err"));
    // Waits until the port accepts connections, at most 10 seconds. The result is kept for the
    // tests to assert on, as a constructor cannot return it.
    up_ = testing::wait_for_tcp_port(port_, 10s);
  }
  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }

 private:
  // Declared before the process, so it is destroyed after it: the child's output files keep their
  // directory until the ChildProcess is gone.
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool up_ = false;
};

// The engine's connector over a store that trusts the test CA alone.
class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the raw pointer from here to TearDownTestSuite. It may be null, which SetUp
    // turns into a skip.
    certs_ = TestCerts::make().release();
    // The default roots would trust the test CA (SSL_CERT_FILE): the
    // connector must not fall back on them.
    if (certs_) certs_->trust_in_process();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!certs_) GTEST_SKIP() << "openssl not available";
    // The store is made anew for each test and shared with the connector, so a test may replace
    // its contents without affecting the next one.
    roots_ = testing::roots_trusting(certs_->ca());
    connector_ = testing::make_tls_connector(roots_);
  }

  // Name and protocols are taken by value: the coroutine frame then owns them across its
  // suspensions, whatever happens to the caller's arguments. A failed dial is returned as the
  // connect error.
  Task<ConnectResult> connect(std::uint16_t port, std::string name, std::vector<std::string> alpn, bool skip) {
    rt::RuntimeDialer dialer(nullptr, {});
    auto conn = co_await dialer.dial_context("tcp", "127.0.0.1:" + std::to_string(port));
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await connector_->connect(std::move(*conn), std::move(name), std::move(alpn), skip);
  }

  // The error covers connecting alone. A failed write or read leaves the echoed text empty or cut
  // short, which the comparison with the reversed line then exposes.
  struct Outcome {
    base::ErrorPtr error;
    std::string alpn;
    std::uint16_t remote_port = 0;
    std::string echoed;
  };
  // Connects, then sends a line and reads the server's answer to it.
  Task<Outcome> connect_and_echo(std::uint16_t port, std::string name, std::vector<std::string> alpn, bool skip) {
    Outcome out;
    auto r = co_await connect(port, std::move(name), std::move(alpn), skip);
    if (!r) {
      out.error = r.error();
      co_return out;
    }
    auto& stream = **r;
    out.alpn = stream.alpn();
    if (auto a = stream.remote_addr()) out.remote_port = a->port;
    const std::string line = "ping\n";
    auto w = co_await stream.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
    if (!w) co_return out;
    std::uint8_t buf[64];
    // A read may deliver part of the line, so pieces are gathered until the newline arrives or a
    // read fails.
    while (out.echoed.find('\n') == std::string::npos) {
      auto n = co_await stream.read({buf, sizeof buf});
      if (!n) break;
      out.echoed.append(reinterpret_cast<const char*>(buf), *n);
    }
    co_return out;
  }

  static TestCerts* certs_;
  TestRuntime rt_;
  std::shared_ptr<verify::CaRoots> roots_;
  TlsStreamConnectorPtr connector_;
};
TestCerts* ConnectorTest::certs_ = nullptr;

// The connector trusts exactly the current store (SSL_CERT_FILE, which
// names the test CA here, does not count), and a newly installed store
// takes effect at the next connect.
TEST_F(ConnectorTest, TrustsTheCurrentStore) {
  SServer server(certs_->cert(), certs_->key(), "");
  ASSERT_TRUE(server.up());
  // Makes a new TCP connection and handshake per call, through the same connector, and reports
  // just success or failure.
  auto attempt = [&] { return rt_.run(connect(server.port(), "127.0.0.1", {}, false)).has_value(); };
  EXPECT_TRUE(attempt());
  // Keeps the original store alive while the empty one is installed, so the same object can be put
  // back.
  const auto with_ca = roots_->current();
  roots_->set(std::make_shared<verify::RootCertStore>());
  EXPECT_FALSE(attempt()) << "an empty store trusts nothing";
  roots_->set(with_ca);
  EXPECT_TRUE(attempt()) << "the contexts follow the store";
}

TEST_F(ConnectorTest, VerifiesNamesAndRootsAndNegotiatesAlpn) {
  struct Case {
    const char* what;
    bool self_signed;
    std::string server_alpn;
    std::string name;
    std::vector<std::string> alpn;
    bool skip;
    std::string want_error;  // empty: connects
    std::string want_alpn;
  };
  // The h2 case lists the protocols in opposite orders on the two sides and expects the server's
  // first choice. The self-signed case with skip also uses a name the certificate lacks, so it
  // shows that the flag lifts the name check as well as the issuer check.
  const Case cases[] = {
      {"IP SAN from the test CA", false, "", "127.0.0.1", {}, false, {}, ""},
      {"bracketed IPv6 form is refused by the IP check",
       false,
       "",
       "[::1]",
       {},
       false,
       "invalid peer certificate: certificate not valid for name \"::1\"",
       ""},
      {"DNS SAN", false, "", "localhost.test", {}, false, {}, ""},
      {"DNS SAN, with a trailing dot", false, "", "localhost.test.", {}, false, {}, ""},
      {"wrong name",
       false,
       "",
       "wrong.test",
       {},
       false,
       "invalid peer certificate: certificate not valid for name \"wrong.test\"",
       ""},
      {"wrong IP",
       false,
       "",
       "127.0.0.2",
       {},
       false,
       "invalid peer certificate: certificate not valid for name \"127.0.0.2\"",
       ""},
      {"self-signed without skip", true, "", "127.0.0.1", {}, false, "invalid peer certificate: UnknownIssuer", ""},
      {"self-signed with skip", true, "", "wrong.test", {}, true, {}, ""},
      {"server picks http/1.1", false, "http/1.1", "127.0.0.1", {"h2", "http/1.1"}, false, {}, "http/1.1"},
      {"server picks h2", false, "h2,http/1.1", "127.0.0.1", {"http/1.1", "h2"}, false, {}, "h2"},
      {"no ALPN offered", false, "h2", "127.0.0.1", {}, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Certificate and ALPN are arguments of the process, so each case starts its own server.
    SServer server(c.self_signed ? certs_->self_signed_cert() : certs_->cert(),
                   c.self_signed ? certs_->self_signed_key() : certs_->key(), c.server_alpn);
    ASSERT_TRUE(server.up());
    auto out = rt_.run(connect_and_echo(server.port(), c.name, c.alpn, c.skip));
    if (const std::string& want = c.want_error; !want.empty()) {
      ASSERT_TRUE(out.error);
      const auto* be = dynamic_cast<const BaseError*>(out.error.get());
      ASSERT_NE(be, nullptr);
      EXPECT_TRUE(be->is(BaseError::Kind::Io)) << be->debug();
      // A substring match, since the message may carry more text around the verification failure.
      // The kind is checked separately, through the concrete error type.
      EXPECT_NE(error_text(out.error).find(want), std::string::npos) << error_text(out.error);
      continue;
    }
    ASSERT_FALSE(out.error) << error_text(out.error);
    EXPECT_EQ(out.alpn, c.want_alpn);
    EXPECT_EQ(out.remote_port, server.port());
    // Application data goes both ways through the session.
    EXPECT_EQ(out.echoed, "gnip\n");
  }
}

// A pooled stream is picked up by whichever task needs it next, on another
// worker, and dropped wherever its last holder is.
TEST_F(ConnectorTest, StreamServesTasksOnOtherWorkers) {
  SServer server(certs_->cert(), certs_->key(), "");
  ASSERT_TRUE(server.up());
  auto r = rt_.run(connect(server.port(), "127.0.0.1", {}, false));
  ASSERT_TRUE(r) << error_text(r.error());
  // Shared ownership lets each task below hold the stream while the test keeps it open between
  // runs.
  std::shared_ptr<TlsStream> stream = std::move(*r);
  for (int i = 0; i < 6; ++i) {
    // Stream and index come in as parameters, not captures: parameters are copied into the
    // coroutine frame, whereas captures would stay in the closure object. Errors are returned as
    // text, so a failure shows up in the comparison below.
    auto got = rt_.run([](std::shared_ptr<TlsStream> s, int i) -> Task<std::string> {
      const std::string line = "line" + std::to_string(i) + "\n";
      auto w = co_await s->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
      if (!w) co_return w.error().message();
      std::string out;
      std::uint8_t buf[64];
      while (out.find('\n') == std::string::npos) {
        auto n = co_await s->read({buf, sizeof buf});
        if (!n) co_return n.error().message();
        out.append(reinterpret_cast<const char*>(buf), *n);
      }
      co_return out;
    }(stream, i));
    // The server reverses the line without its newline: "line3" comes back as "3enil".
    EXPECT_EQ(got, std::to_string(i) + "enil\n");
  }
  // Gives up the test's reference outside the tasks, while the fixture's runtime still exists.
  stream.reset();
}

TEST_F(ConnectorTest, PeerClosingDuringHandshakeIsEof) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one, and getsockname then writes the chosen port
  // back into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening before the client dials means the TCP connection can complete from the backlog even
  // if the thread has not reached accept yet.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Blocks until the client's first bytes arrive, so the close falls after the handshake has
  // begun.
  std::thread closer([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[512];
    (void)::read(c, buf, sizeof buf);  // the ClientHello
    ::close(c);
  });
  auto r = rt_.run(connect(ntohs(sa.sin_port), "127.0.0.1", {}, false));
  // The thread uses the listening socket, so it is joined before that descriptor is closed.
  closer.join();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "EOF");
}

TEST_F(ConnectorTest, InvalidServerNameOrAlpnFailsBeforeAnyByte) {
  struct Case {
    std::string name;
    std::vector<std::string> alpn;
    std::string error;
  };
  // ALPN carries each protocol name behind a one-byte length and forbids empty names, so 256
  // characters is one too many. The last case has a bad name and a bad list, and expects the
  // list's error.
  const Case cases[] = {
      {"a b", {}, "invalid dns name"},
      {"a.123", {"h2"}, "invalid dns name"},
      {"127.0.0.1", {"h2", ""}, "invalid ALPN protocol: "},
      {"127.0.0.1", {std::string(256, 'x')}, "invalid ALPN protocol: " + std::string(256, 'x')},
      {"a b", {""}, "invalid ALPN protocol: "},  // the list is checked first
  };
  // The helper dials before the connector sees the name, so a live server is needed: without it
  // the attempt would end in a dial error.
  SServer server(certs_->cert(), certs_->key(), "");
  ASSERT_TRUE(server.up());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt_.run(connect(server.port(), c.name, c.alpn, false));
    ASSERT_FALSE(r);
    // The whole text must match here, unlike the substring search for certificate errors.
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

}  // namespace
}  // namespace vexa::tls
