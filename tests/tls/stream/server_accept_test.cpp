// The server acceptor over real sockets, and the factory that builds it
// from an inbound's options: what users meet when they point a client, or
// something that is not one, at a TLS inbound.
#include "tls/stream/server_accept.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "net/listener.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"
#include "tls/stream/peers.hpp"

namespace vexa::tls::stream {
namespace {

using io::Task;
using testing::bytes_of;
using vexa::testing::TestRuntime;

// What one accepted connection gave.
struct Accepted {
  std::string error;  // empty when the handshake completed
  // Everything read up to the end of the chunk that held the first newline, so it can run past
  // that newline. Whatever came before the client's end or a read failure is kept, and such a
  // failure leaves error empty.
  std::string echoed;
  // Filled in only after a completed handshake; a failed one leaves it empty.
  std::string alpn;
};

// Accepts one connection on `listener` and echoes one line over TLS.
Task<Accepted> accept_one(net::StreamListener& listener, const ServerTlsAcceptor& acceptor,
                          std::optional<io::Duration> limit = std::nullopt) {
  Accepted out;
  // The result is a pair whose first member is the connection; the acceptor takes that over below.
  auto conn = co_await listener.accept();
  if (!conn) {
    out.error = "accept: " + conn.error().message();
    co_return out;
  }
  auto stream = co_await acceptor.accept(std::move(conn->first), limit);
  if (!stream) {
    out.error = stream.error().message();
    co_return out;
  }
  out.alpn = (*stream)->alpn();
  // A long line takes many rounds of this buffer: 40000 bytes need at least 157 reads of at most
  // 256.
  std::uint8_t buf[256];
  // The newline is the only end marker, so a test that wants two parts read as one must keep
  // newlines out of the first. Without a newline the loop runs until the client ends its side or a
  // read fails.
  while (out.echoed.find('\n') == std::string::npos) {
    auto n = co_await (*stream)->read(buf);
    if (!n || *n == 0) break;
    out.echoed.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)co_await (*stream)->write(bytes_of(out.echoed));
  // Ending the write side tells a client that reads to the end that nothing more is coming. A
  // stream that offers no half close gives null here and is just dropped on return.
  if (auto* half = (*stream)->as_close_write()) (void)co_await half->close_write();
  co_return out;
}

// Returns a negative descriptor when the connection failed, which callers must check. The receive
// timeout keeps a client whose server never answers from blocking its thread, and with it the join
// in serve, for more than 60 seconds per receive.
int connect_to(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  const timeval patience{60, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

// Two lowercase digits a byte with single spaces between, so bytes 0x15 0x03 give "15 03" and an
// empty string stays empty.
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The byte has to be unsigned: a negative char shifted right would index before the start of
  // digits.
  for (const unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Fixture for one connection at a time: acceptor() builds the server side from the test
// certificates, and serve() plays a blocking client against it and returns what accept_one saw.
class ServerAcceptTest : public testing::PeerTest {
 protected:
  // Goes through the factory as an inbound would, with no client-auth type or CA, so clients are
  // not asked for a certificate. The acceptor returned outlives the factory that built it.
  ServerTlsAcceptorPtr acceptor(std::vector<std::string> alpn = {}) const {
    ServerTlsFactory factory(keys::aws_lc_provider());
    return factory
        .build(vexa::testing::read_file(certs_->cert()), vexa::testing::read_file(certs_->key()), std::move(alpn), "",
               "")
        .value();
  }

  // Runs `client(port)` on a thread of its own while one connection is
  // accepted.
  Accepted serve(const ServerTlsAcceptor& acceptor, const std::function<void(std::uint16_t)>& client,
                 std::optional<io::Duration> limit = std::nullopt) {
    // A new runtime for each call, so nothing pending from one connection reaches the next. The
    // closure below and all it captures by reference live until run returns.
    TestRuntime t;
    return t.run(
        [&]() -> Task<Accepted> {
          // Port 0 lets the system pick a free port, which is read back from the listener for the
          // client.
          auto listener = net::DefaultTcpListenFactory(co_await boost::asio::this_coro::executor)
                              .listen_tcp(base::SocketAddr{*base::IpAddr::parse("127.0.0.1"), 0})
                              .value();
          // Started only once the listener is bound: the client may connect before accept is
          // awaited, and the connection then waits in the backlog.
          std::thread peer(client, listener->local_addr()->port);
          Accepted out = co_await accept_one(*listener, acceptor, limit);
          // The join blocks the thread running this coroutine, so it must come after the server's
          // side is done. It also makes what the client wrote through its captured references
          // readable once serve has returned.
          peer.join();
          co_return out;
        }(),
        std::chrono::seconds(120));
  }
};

TEST_F(ServerAcceptTest, WhatIsNotATlsClientGetsItsAnswer) {
  const auto server = acceptor();
  std::string reply;
  // Makes a client that sends the given bytes, ends its write side and keeps the answer. The text
  // is captured by value because the parameter may be gone when the thread runs; reply is shared
  // by reference and overwritten by each run.
  auto raw = [&](const std::string& send) {
    return [&reply, send](std::uint16_t port) {
      const int fd = connect_to(port);
      if (fd < 0) return;
      vexa::testing::write_all(fd, send);
      ::shutdown(fd, SHUT_WR);
      // Asks for more than the seven bytes expected, so anything sent after the alert would show
      // in the comparison.
      reply = vexa::testing::read_n(fd, 64);
      ::close(fd);
    };
  };
  // The first byte, 'G', is not a TLS record type, so the failure comes from the record header and
  // not from a parsed hello.
  const Accepted http = serve(*server, raw("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(http.error, "received corrupt message of type InvalidContentType");
  // An unencrypted alert record: a five-byte header whose length field is 2, then the two alert
  // bytes.
  EXPECT_EQ(hex_of(reply), "15 03 03 00 02 02 32");

  const Accepted closed = serve(*server, raw(""));
  EXPECT_EQ(closed.error, "EOF");
  // The reply still held the alert from the run before, so an empty one shows that this client was
  // sent nothing.
  EXPECT_EQ(reply, "");

  // A client that says nothing is dropped at the limit.
  const Accepted silent = serve(
      *server,
      [](std::uint16_t port) {
        // Waits for a byte that never comes; the read ends when the server drops the connection,
        // well before the 60 second receive timeout.
        const int fd = connect_to(port);
        if (fd < 0) return;
        (void)vexa::testing::read_n(fd, 1);
        ::close(fd);
      },
      std::chrono::milliseconds(300));
  EXPECT_EQ(silent.error, "i/o timeout");
}

TEST_F(ServerAcceptTest, ClientsOfEachKindEchoThroughTheAcceptor) {
  struct Row {
    std::string program;
    // A function and not a fixed list, because the port is known only once serve has bound its
    // listener.
    std::function<std::vector<std::string>(std::uint16_t)> argv;
    std::string input;
    std::string expect;  // in the client's output
  };
  // The argv functions below hold this by reference, so it must outlive rows.
  const std::string ca = certs_->ca();
  const std::vector<Row> rows = {
      {"curl",
       [&](std::uint16_t port) {
         // The --resolve entry sends localhost.test to loopback without DNS, while the URL keeps
         // the name for SNI and the certificate check. The answer is the request echoed back, not
         // an HTTP response, so curl's exit status is not checked.
         return std::vector<std::string>{"curl",      "-sS",
                                         "--cacert",  ca,
                                         "--http1.1", "-m",
                                         "60",        "https://localhost.test:" + std::to_string(port) + "/",
                                         "--resolve", "localhost.test:" + std::to_string(port) + ":127.0.0.1"};
       },
       "", "GET / HTTP/1.1\r\n"},
      {"gnutls-cli",
       [&](std::uint16_t port) {
         // The host argument is replaced by the loopback address before the run. The SNI option is
         // a different string, so it keeps the name.
         return std::vector<std::string>{"gnutls-cli",
                                         "--x509cafile",
                                         ca,
                                         "--port",
                                         std::to_string(port),
                                         "localhost.test",
                                         "--sni-hostname=localhost.test",
                                         "--alpn=http/1.1"};
       },
       "ping\n", "ping"},
      {"curl",
       [&](std::uint16_t port) {
         // The first curl row again with lowest and highest version both set to 1.2, so TLS 1.3
         // cannot be chosen.
         return std::vector<std::string>{"curl",
                                         "-sS",
                                         "--tlsv1.2",
                                         "--tls-max",
                                         "1.2",
                                         "--cacert",
                                         ca,
                                         "--http1.1",
                                         "-m",
                                         "60",
                                         "https://localhost.test:" + std::to_string(port) + "/",
                                         "--resolve",
                                         "localhost.test:" + std::to_string(port) + ":127.0.0.1"};
       },
       "", "GET / HTTP/1.1\r\n"},
      {"gnutls-cli",
       [&](std::uint16_t port) {
         // The priority string removes every protocol version and then adds back TLS 1.2 alone.
         return std::vector<std::string>{"gnutls-cli",
                                         "--x509cafile",
                                         ca,
                                         "--port",
                                         std::to_string(port),
                                         "localhost.test",
                                         "--sni-hostname=localhost.test",
                                         "--alpn=http/1.1",
                                         "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2"};
       },
       "ping\n", "ping"},
  };
  for (const Row& row : rows) {
    auto program = vexa::testing::find_program(row.program);
    // A missing program skips its own rows; the others still run.
    if (!program) continue;
    vexa::testing::CommandResult result;
    const Accepted got = serve(*acceptor({"http/1.1"}), [&](std::uint16_t port) {
      std::vector<std::string> argv = row.argv(port);
      // The first argument was only a placeholder; the path found takes its place.
      argv[0] = *program;
      // gnutls-cli connects to the name: it resolves to loopback here.
      for (auto& arg : argv)
        if (row.program == "gnutls-cli" && arg == "localhost.test") arg = "127.0.0.1";
      // The 90 seconds here lie under the 120 that serve allows, and curl's own limit of 60 lies
      // under both, so the innermost limit ends a stuck run first.
      result = vexa::testing::run_command(argv, std::chrono::seconds(90), row.input);
    });
    EXPECT_EQ(got.error, "") << row.program << ": " << result.err;
    EXPECT_EQ(got.alpn, "http/1.1") << row.program;
    // The text may turn up on either side: in what the acceptor read or in what the client
    // printed.
    EXPECT_NE((got.echoed + result.out).find(row.expect), std::string::npos) << row.program << result.out << result.err;
  }
}

TEST_F(ServerAcceptTest, ClientsBelowTls12AreToldTheVersion) {
  auto curl = vexa::testing::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is missing";
  vexa::testing::CommandResult result;
  const Accepted old = serve(*acceptor(), [&](std::uint16_t port) {
    // OpenSSL's SECLEVEL=0 lifts the security-level limits that can keep a client from offering
    // these old versions. Without it the client could fail by itself and the server would never
    // see the hello.
    result = vexa::testing::run_command({*curl, "-sS", "--tlsv1.0", "--tls-max", "1.1", "--ciphers",
                                         "DEFAULT@SECLEVEL=0", "-k", "https://127.0.0.1:" + std::to_string(port) + "/"},
                                        std::chrono::seconds(60));
  });
  EXPECT_EQ(old.error, "peer is incompatible: Tls12NotOffered");
  // The client's own error names the version, so the refusal reached it as an alert and not as a
  // bare disconnect.
  EXPECT_NE(result.err.find("protocol version"), std::string::npos) << result.err;
}

TEST_F(ServerAcceptTest, FactoryRefusesWhatItCannotServe) {
  const std::string cert = vexa::testing::read_file(certs_->cert());
  const std::string key = vexa::testing::read_file(certs_->key());
  const std::string ca = vexa::testing::read_file(certs_->ca());
  // A well-formed key that belongs to another certificate, so it gets past parsing and fails only
  // when compared with cert.
  const std::string other_key = vexa::testing::read_file(certs_->self_signed_key());
  struct Row {
    std::string key, auth_type, auth_cert;
    std::string expect;  // the refusal, or the client-auth policy built
  };
  // Type names match by exact case. "Verify-If-Given" is therefore treated like an empty type,
  // where the CA alone decides: mandatory with one, no client auth without.
  const std::vector<Row> rows = {
      {key, "", "", "NoClientAuth"},
      {key, "", ca, "mandatory"},
      {key, "verify-if-given", ca, "optional"},
      {key, "require-and-verify", ca, "mandatory"},
      {key, "Verify-If-Given", ca, "mandatory"},
      {key, "Verify-If-Given", "", "NoClientAuth"},
      {key, "request", ca,
       "unexpected error: client-auth-type \"request\" (RequestClientCert, no CA verify) not supported "
       "[L-TLS-SERVER-CLIENTAUTH-NOVERIFY-DEFERRED]"},
      {key, "require-any", "",
       "unexpected error: client-auth-type \"require-any\" (RequireAnyClientCert, no CA verify) not supported "
       "[L-TLS-SERVER-CLIENTAUTH-NOVERIFY-DEFERRED]"},
      {key, "verify-if-given", "",
       "unexpected error: client-auth-type \"verify-if-given\" requires a non-empty client-auth-cert (CA pool)"},
      {key, "require-and-verify", "",
       "unexpected error: client-auth-type \"require-and-verify\" requires a non-empty client-auth-cert (CA pool)"},
      // A PEM error wins over the client-auth type.
      {key, "request", "not a pem", "unexpected error: no certificates found in certificate PEM"},
      {other_key, "", "", "keys may not be consistent: KeyMismatch"},
  };
  ServerTlsFactory factory(keys::aws_lc_provider());
  for (const Row& row : rows) {
    auto built = factory.build(cert, row.key, {"h2"}, row.auth_type, row.auth_cert);
    std::string got;
    if (!built) {
      got = built.error().message();
    } else {
      // Refers into the acceptor held by built, so it is valid only within this branch.
      const verify::ClientCertVerifier& verifier = *(*built)->config().verifier;
      // Whether client auth is offered is asked first, since mandatory or optional means something
      // only then. A verifier that does not offer it is named by its debug text, which gives
      // "NoClientAuth".
      got = !verifier.offer_client_auth()      ? verifier.debug()
            : verifier.client_auth_mandatory() ? "mandatory"
                                               : "optional";
      EXPECT_EQ((*built)->config().alpn_protocols, std::vector<base::Bytes>{base::Bytes({'h', '2'})});
    }
    EXPECT_EQ(got, row.expect) << row.auth_type;
  }
}

// A clock some seconds ahead of the real one.
class ClockAhead final : public handshake::TimeProvider {
 public:
  explicit ClockAhead(codec::UnixSeconds ahead) : ahead_(ahead) {}
  std::optional<codec::UnixSeconds> current_time() const override {
    // Reads the real clock on each call, so time still advances. When that clock gives no time,
    // the empty result is passed on unshifted.
    auto now = handshake::SystemTime().current_time();
    if (now) *now += ahead_;
    return now;
  }

 private:
  codec::UnixSeconds ahead_;
};

// s_client resuming a session with early data: the acceptors share one
// session store, so a ticket one issues another takes.
class EarlyDataTest : public ServerAcceptTest {
 protected:
  void SetUp() override {
    ServerAcceptTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one must stop by itself
    // before it builds an acceptor.
    if (IsSkipped()) return;
    base_ = std::make_shared<handshake::ServerConfig>(acceptor()->config());
    // The limit that edited() starts from; tests change it on their own copy.
    base_->max_early_data_size = 16384;
  }

  // The shared configuration with `edit` applied.
  ServerTlsAcceptorPtr edited(const std::function<void(handshake::ServerConfig&)>& edit) const {
    // Edits a copy, so base_ and acceptors built earlier keep their settings. What the
    // configuration holds by shared pointer is still common to all of them.
    auto config = std::make_shared<handshake::ServerConfig>(*base_);
    edit(*config);
    return std::make_shared<const ServerTlsAcceptor>(std::move(config));
  }

  // One s_client run against `acceptor` with `args`, `input` on its
  // standard input: what the acceptor read and what s_client printed.
  std::pair<Accepted, vexa::testing::CommandResult> run(const ServerTlsAcceptor& acceptor,
                                                        std::vector<std::string> args, const std::string& input) {
    vexa::testing::CommandResult result;
    const Accepted got = serve(acceptor, [&](std::uint16_t port) {
      // With -ign_eof s_client stays after its input ends, until the server closes, and so still
      // receives the echo and the tickets. With -verify_return_error a bad certificate ends the
      // handshake instead of only being reported.
      std::vector<std::string> argv = {*vexa::testing::find_program("openssl"),
                                       "s_client",
                                       "-connect",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-servername",
                                       "localhost.test",
                                       "-CAfile",
                                       certs_->ca(),
                                       "-verify_return_error",
                                       "-tls1_3",
                                       "-ign_eof"};
      argv.insert(argv.end(), args.begin(), args.end());
      result = vexa::testing::run_command(argv, std::chrono::seconds(90), input);
    });
    return {got, result};
  }

  // A session file from a first, full handshake with `acceptor`.
  std::string fresh_session(const ServerTlsAcceptor& acceptor) {
    // The counter is shared with early_file, so names never repeat within a test: session1.pem,
    // then early2, then session3.pem.
    const std::string session = dir_.file("session" + std::to_string(++sessions_) + ".pem");
    const auto [got, result] = run(acceptor, {"-sess_out", session}, "first\n");
    EXPECT_EQ(got.echoed, "first\n") << result.out << result.err;
    // s_client prints the limit carried by the ticket, such as "Max Early Data: 16384". A ticket
    // without it would make the early-data tests fail for the wrong reason.
    const std::string allowed = "Max Early Data: " + std::to_string(acceptor.config().max_early_data_size);
    EXPECT_NE(result.out.find(allowed), std::string::npos) << result.out;
    return session;
  }

  // s_client takes early data as a file, not as text. Keep newlines out of the text, or accept_one
  // may stop reading before the late input.
  std::string early_file(const std::string& text) {
    const std::string path = dir_.file("early" + std::to_string(++sessions_));
    vexa::testing::write_file(path, text);
    return path;
  }

  // Stays null when the test is skipped.
  std::shared_ptr<handshake::ServerConfig> base_;
  vexa::testing::TempDir dir_;
  int sessions_ = 0;
};

TEST_F(EarlyDataTest, AcceptedEarlyDataIsReadFirstAndOnlyOnce) {
  const auto server = edited([](handshake::ServerConfig&) {});
  const std::string session = fresh_session(*server);
  const std::string early = early_file("early bytes, ");
  // The early text has no newline, so accept_one reads on through it into the late line, and a
  // single echo shows both parts and their order.
  const auto [resumed, result] = run(*server, {"-sess_in", session, "-early_data", early}, "then late ones\n");
  EXPECT_EQ(resumed.error, "");
  EXPECT_EQ(resumed.echoed, "early bytes, then late ones\n") << result.out << result.err;
  EXPECT_NE(result.out.find("Reused, TLSv1.3"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Early data was accepted"), std::string::npos) << result.out;

  // The store gave the session out once: the same ticket and early data
  // again get a full handshake, and the early bytes are not read.
  const auto [replayed, again] = run(*server, {"-sess_in", session, "-early_data", early}, "late\n");
  EXPECT_EQ(replayed.error, "");
  EXPECT_EQ(replayed.echoed, "late\n") << again.out << again.err;
  EXPECT_NE(again.out.find("New, TLSv1.3"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Early data was rejected"), std::string::npos) << again.out;
}

// More early data than the reader's buffer holds, over many records: all
// of it, in order, then the rest.
TEST_F(EarlyDataTest, EarlyDataPastTheReadBufferArrivesWhole) {
  // The default of 16384 is below the 40000 bytes sent; the larger limit goes into the ticket and
  // also governs the resumed connection.
  const auto server = edited([](handshake::ServerConfig& c) { c.max_early_data_size = 65536; });
  const std::string session = fresh_session(*server);
  std::string early(40000, ' ');
  // Each block of 26 letters is shifted by one from the last: index 0 gives 'a', 1 gives 'h' and
  // 26 gives 'b'. Lost or swapped pieces therefore show, and no newline ends the reading early.
  for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  const auto [resumed, result] = run(*server, {"-sess_in", session, "-early_data", early_file(early)}, "late\n");
  EXPECT_EQ(resumed.error, "");
  EXPECT_EQ(resumed.echoed.size(), early.size() + 5);
  // Compared as a plain condition so that a failure prints s_client's errors and not two strings
  // of 40005 bytes.
  EXPECT_TRUE(resumed.echoed == early + "late\n") << result.err;
  EXPECT_NE(result.out.find("Early data was accepted"), std::string::npos) << result.err;
}

TEST_F(EarlyDataTest, RefusedEarlyDataIsSkippedAndTheConnectionServes) {
  struct Row {
    std::string name;
    // Applied to the acceptor that resumes; the one that issued the ticket keeps the unedited
    // settings.
    std::function<void(handshake::ServerConfig&)> edit;
    std::vector<std::string> args;  // added to the resuming s_client's
    std::string reuse;              // in its output
  };
  const std::vector<Row> rows = {
      {"early data off", [](handshake::ServerConfig& c) { c.max_early_data_size = 0; }, {}, "Reused, TLSv1.3"},
      {"ticket not fresh",
       [](handshake::ServerConfig& c) { c.time = std::make_shared<ClockAhead>(120); },
       {},
       "Reused, TLSv1.3"},
      {"ALPN not the session's",
       [](handshake::ServerConfig& c) {
         // The session was made with no ALPN on either side, so choosing h2 now differs from what
         // it recorded.
         c.alpn_protocols = {base::Bytes({'h', '2'})};
       },
       {"-alpn", "h2"},
       "Reused, TLSv1.3"},
      // The first hello's key share does not fit: a retry, past which the
      // early records are passed over.
      {"after a retry request", [](handshake::ServerConfig&) {}, {"-groups", "P-521:P-384"}, "Reused, TLSv1.3"},
  };
  const auto issuer = edited([](handshake::ServerConfig&) {});
  for (const Row& row : rows) {
    // A new session for each row, because the store gives each one out only once and a used one
    // would get a full handshake instead of "Reused".
    const std::string session = fresh_session(*issuer);
    std::vector<std::string> args = {"-sess_in", session, "-early_data", early_file(std::string(300, 'e'))};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto [got, result] = run(*edited(row.edit), args, "late\n");
    EXPECT_EQ(got.error, "") << row.name;
    // None of the 300 early bytes may appear here, and the late line must still arrive whole.
    EXPECT_EQ(got.echoed, "late\n") << row.name << result.out << result.err;
    EXPECT_NE(result.out.find(row.reuse), std::string::npos) << row.name << result.out;
    EXPECT_NE(result.out.find("Early data was rejected"), std::string::npos) << row.name << result.out;
  }
}

TEST_F(EarlyDataTest, MoreEarlyDataThanAllowedEndsTheHandshake) {
  // The issuing acceptor is gone after this statement; the session stays in the store that base_
  // shares.
  const std::string session = fresh_session(*edited([](handshake::ServerConfig&) {}));
  // The ticket allows 16384 bytes, so s_client sends all 17, one more than the 16 this acceptor
  // takes.
  const auto [got, result] = run(*edited([](handshake::ServerConfig& c) { c.max_early_data_size = 16; }),
                                 {"-sess_in", session, "-early_data", early_file(std::string(17, 'e'))}, "late\n");
  // The error comes from accept itself, so no stream is handed out and nothing is echoed.
  EXPECT_EQ(got.error, "peer misbehaved: TooMuchEarlyDataReceived");
  EXPECT_NE(result.err.find("unexpected message"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vexa::tls::stream
