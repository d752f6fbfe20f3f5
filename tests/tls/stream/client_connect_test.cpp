// The client connector over real sockets: OpenSSL's s_server for the
// handshakes that succeed or that the server refuses, a server scripted in
// bytes for the ones a hostile or broken server ends.
#include "tls/stream/client_connect.hpp"

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/test_runtime.hpp"
#include "tls/stream/peers.hpp"
#include "tls/stream/tls_client_stream.hpp"

namespace vexa::tls::stream {
namespace {

using base::BaseError;
using io::Task;
using testing::bytes_of;
using vexa::testing::error_text;
using vexa::testing::TestRuntime;

// The outcome of one connect_and_echo() run. `error` is set only when the dial or the connect
// fails; a write or read that fails later leaves it null and shows as an `echoed` without its
// newline.
struct Echo {
  base::ErrorPtr error;
  std::string alpn;
  std::optional<base::SocketAddr> local, remote;
  std::string echoed;
};

// Connects through `connector`, sends a line and reads the answer.
Task<Echo> connect_and_echo(TlsStreamConnector& connector, std::uint16_t port, std::string name,
                            std::vector<std::string> alpn, bool skip) {
  Echo out;
  auto inner = co_await testing::dial(port);
  if (!inner) {
    out.error = inner.error();
    co_return out;
  }
  auto connected = co_await connector.connect(std::move(*inner), std::move(name), std::move(alpn), skip);
  if (!connected) {
    out.error = connected.error();
    co_return out;
  }
  // A reference into `connected`, which owns the stream and has to stay alive in this coroutine
  // until the last read.
  TlsStream& stream = **connected;
  out.alpn = stream.alpn();
  out.local = stream.local_addr();
  out.remote = stream.remote_addr();
  auto written = co_await stream.write(bytes_of("ping\n"));
  if (!written) co_return out;
  std::uint8_t buf[64];
  while (out.echoed.find('\n') == std::string::npos) {
    auto n = co_await stream.read(buf);
    if (!n) break;
    out.echoed.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// Offers two ways in: connector tests pass test_roots() to a TlsConnector, while handshake tests
// call engine_connect(), which skips the connector and trusts the same CA file.
class ClientConnectTest : public testing::PeerTest {
 protected:
  // CA roots holding the test CA alone.
  static std::shared_ptr<verify::CaRoots> test_roots() {
    auto roots = std::make_shared<verify::CaRoots>(
        verify::DefaultRootSources{[](const char*) -> std::optional<std::string> { return "1"; }, {}, {}, {}});
    roots->set(store_with_ca());
    return roots;
  }
  static verify::RootCertStorePtr store_with_ca() {
    auto store = std::make_shared<verify::RootCertStore>();
    // A CA file that does not parse gives an empty store and no failure here.
    auto ca = verify::parse_certificate_pem(vexa::testing::read_file(certs_->ca()));
    if (ca && !ca->empty()) (void)store->add(ca->front());
    return store;
  }

  // The handshake through client_connect against a server at `port`.
  Task<base::Result<TlsStreamPtr>> engine_connect(std::uint16_t port, std::string name = "127.0.0.1") {
    auto inner = co_await testing::dial(port);
    // A failed dial is rewrapped as a plain message and loses its kind, so the kinds that tests
    // compare come from client_connect() itself.
    if (!inner) co_return base::fail(BaseError::message(error_text(inner.error())));
    // Dereferenced unchecked, so `name` must be a valid DNS name or IP address; the connector test
    // covers a bad one.
    auto server = *codec::parse_server_name(name);
    auto config = testing::config_trusting(certs_->ca());
    auto stream = co_await client_connect(std::move(*inner), std::move(config), std::move(server));
    co_return stream;
  }

  TestRuntime rt_;
};

TEST_F(ClientConnectTest, HandshakeFailuresBecomeConnectionErrors) {
  struct Case {
    const char* what;
    base::Bytes answer;
    bool reset;
    BaseError::Kind kind;
    std::string text;
    base::Bytes alert_sent;  // what the client says before it closes
  };
  // An empty answer makes the scripted server shut its write side, which the client sees as EOF,
  // while `reset` closes abruptly and sends no answer. The oversized record is a bare header
  // announcing 0x4800 = 18432 bytes with no body behind it, so the client has to refuse it on the
  // length alone, and it is the one row where the client sends an alert of its own.
  const Case cases[] = {
      {"closed right after the ClientHello", {}, false, BaseError::Kind::Eof, "EOF", {}},
      {"reset after the ClientHello", {}, true, BaseError::Kind::Closed, "use of closed network connection", {}},
      {"a fatal alert",
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28},
       false,
       BaseError::Kind::Io,
       "received fatal alert: HandshakeFailure",
       {}},
      {"a record too large",
       {0x17, 0x03, 0x03, 0x48, 0x00},
       false,
       BaseError::Kind::Io,
       "received corrupt message of type MessageTooLarge",
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedServer server(c.answer, c.reset);
    auto got = rt_.run(engine_connect(server.port()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.kind)) << got.error().debug();
    EXPECT_EQ(got.error().message(), c.text);
    // Joins the server thread, which reads until the client closes or 30 seconds pass in silence,
    // so the bytes are complete when compared. In the reset row the thread returns before that
    // read, leaving them empty.
    EXPECT_EQ(server.sent_after(), c.alert_sent);
  }
}

TEST_F(ClientConnectTest, RefusalsOfARealServer) {
  // The server accepts P-521 alone and the client shares no group with it, so a real server's
  // alert must give the same text as the scripted one.
  testing::SServer server(*certs_, {"-groups", "P-521"});
  ASSERT_TRUE(server.up());
  auto got = rt_.run(engine_connect(server.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "received fatal alert: HandshakeFailure");
}

// A silent server: the inner connection's deadline bounds the handshake.
TEST_F(ClientConnectTest, InnerDeadlineBoundsTheHandshake) {
  std::uint16_t port = 0;
  // Nothing ever accepts on this socket. The kernel still completes the TCP connection from the
  // listen backlog, so the dial succeeds and the ClientHello goes unanswered.
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);
  // Port and path are passed as parameters because a coroutine copies those into its frame,
  // whereas captures would stay behind in the lambda object.
  auto got = rt_.run([](std::uint16_t port, std::string ca) -> Task<base::Result<TlsStreamPtr>> {
    auto inner = co_await testing::dial(port);
    if (!inner) co_return base::fail(BaseError::message("no dial"));
    (void)(*inner)->set_read_deadline(std::chrono::milliseconds(200));
    auto config = testing::config_trusting(ca);
    codec::ServerName name = *codec::parse_server_name("example.com");
    // The 200 ms read deadline was set before this move, since the connection is given away here;
    // the handshake has to run into it and report Timeout.
    auto stream = co_await client_connect(std::move(*inner), std::move(config), std::move(name));
    co_return stream;
  }(port, certs_->ca()));
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(BaseError::Kind::Timeout)) << got.error().debug();
}

TEST_F(ClientConnectTest, NameThatIsNeitherDnsNorAddressSendsNothing) {
  testing::ScriptedServer server({});
  TlsConnector connector(keys::aws_lc_provider(), test_roots());
  auto out = rt_.run(connect_and_echo(connector, server.port(), "bad name!", {}, false));
  EXPECT_EQ(error_text(out.error), "invalid dns name");
  // This call comes before got_hello() because it joins the server thread, after which the flag is
  // final. The dial itself succeeds, so the server does accept a connection but must see it end
  // without a byte.
  EXPECT_TRUE(server.sent_after().empty());
  EXPECT_FALSE(server.got_hello());
}

TEST_F(ClientConnectTest, StreamReportsTheNegotiatedGroup) {
  testing::SServer server(*certs_, {"-groups", "P-384"});
  ASSERT_TRUE(server.up());
  auto got = rt_.run(engine_connect(server.port()));
  ASSERT_TRUE(got) << got.error().message();
  // connect returns the general stream type, while the group is read through TlsClientStream. The
  // pointer form of the cast gives null for another type, which the next assertion catches.
  auto* stream = dynamic_cast<TlsClientStream*>(got->get());
  ASSERT_NE(stream, nullptr);
  // The server was limited to P-384, which is secp384r1 under its other name, so no other group
  // could have been agreed.
  EXPECT_EQ(stream->key_exchange_group(), codec::NamedGroup::secp384r1);
}

}  // namespace
}  // namespace vexa::tls::stream
