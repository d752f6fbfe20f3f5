// The HTTP CONNECT outbound against scripted loopback proxies: the request
// bytes, the judgement of the response head, and the tunnel that follows.
#include "outbound/http/http.hpp"

#include <gtest/gtest.h>

#include "proxy_peer_support.hpp"
#include "support/refusing_port.hpp"

namespace vexa::outbound::http {
namespace {

using test::dial_outcome;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

Metadata to_127_18080() {
  Metadata md;
  md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.destination_port = 18080;
  return md;
}

// Reads the request head, then sends `reply` and, with `hold`, keeps the
// connection until the client goes.
std::function<void(int)> answer_with(std::string reply, test::Received* received = nullptr, bool hold = true) {
  // The closure owns its copy of the reply but keeps `received` as a plain pointer, so whatever it
  // points to must outlive the server that runs the script.
  return [reply = std::move(reply), received, hold](int fd) {
    std::string head;
    // Reading one byte at a time stops exactly at the blank line, so nothing the client sends
    // after its head is swallowed here. An empty read means the client has gone, and the script
    // then ends without a reply.
    while (!head.ends_with("\r\n\r\n")) {
      const std::string b = read_n(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    // The head is recorded before the reply goes out, so a dial that has seen the reply finds it
    // already stored.
    if (received) received->add(head);
    write_all(fd, reply);
    // The read blocks until the client closes or sends a byte. Without `hold` the script ends
    // right after the reply, which is how the test of a proxy closing early gets its end of
    // stream.
    if (hold) read_n(fd, 1);
  };
}

// Three headers come first in a fixed order. A configured header whose name matches exactly
// replaces the value in place, and other names follow in the order configured. Credentials count
// when both username and password are non-empty; they then take the place of a configured
// Proxy-Authorization. "dTpw" is the base64 form of "u:p".
TEST(HttpConnectRequest, HeadersInOrderWithOverridesAndCredentials) {
  const std::string fixed =
      "Host: 127.0.0.1:18080\r\nUser-Agent: Go-http-client/1.1\r\nProxy-Connection: Keep-Alive\r\n";
  struct Case {
    const char* what;
    HttpSettings settings;
    std::string want_headers;
  };
  const std::vector<Case> cases = {
      {"credentials", {"u", "p", {}}, fixed + "Proxy-Authorization: Basic dTpw\r\n"},
      {"a username without a password sends none", {"u", "", {}}, fixed},
      {"a password without a username sends none", {"", "p", {}}, fixed},
      {"User-Agent replaced in its place",
       {"", "", {{"User-Agent", "x"}}},
       "Host: 127.0.0.1:18080\r\nUser-Agent: x\r\nProxy-Connection: Keep-Alive\r\n"},
      {"names are case-sensitive", {"", "", {{"user-agent", "x"}}}, fixed + "user-agent: x\r\n"},
      {"configured headers keep their order", {"", "", {{"B", "1"}, {"A", "2"}}}, fixed + "B: 1\r\nA: 2\r\n"},
      {"credentials replace a configured Proxy-Authorization",
       {"u", "p", {{"Proxy-Authorization", "Bearer t"}, {"X", "y"}}},
       fixed + "Proxy-Authorization: Basic dTpw\r\nX: y\r\n"},
      {"without credentials a configured one stays",
       {"u", "", {{"Proxy-Authorization", "Bearer t"}}},
       fixed + "Proxy-Authorization: Bearer t\r\n"},
  };
  for (const auto& c : cases) {
    // The last "\r\n" is the blank line that ends the head. Comparing the whole text also catches
    // a header that is repeated or out of place.
    EXPECT_EQ(http_connect_request("127.0.0.1:18080", c.settings),
              "CONNECT 127.0.0.1:18080 HTTP/1.1\r\n" + c.want_headers + "\r\n")
        << c.what;
  }
}

// Of the status codes tried here, 200 passes and even 204 is refused. 407 and 405 have texts of
// their own, 500 and 502 give back their status text, and the others report the number.
TEST(HttpConnectResponse, HeadsJudgedInOrder) {
  struct Case {
    std::string head;
    std::string want;  // "" passes
  };
  // A code must be three characters that read as a number not below zero: "+20" gives 20 and "-00"
  // gives 0, while "-01" and "20" are malformed. A folded line is accepted after a header but not
  // as the first one. Transfer-Encoding is judged for HTTP/1.1 and ignored for HTTP/1.0. Equal
  // Content-Length values may repeat, up to 9223372036854775807, the largest signed 64-bit number.
  // Bytes that are not valid UTF-8 appear in messages as U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\n\n", ""},
      {"HTTP/2.0 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "can not connect remote err code: 401"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 500 Unable to connect\r\n\r\n", "500 Unable to connect"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
      {"HTTP/1.1 +20 x\r\n\r\n", "can not connect remote err code: 20"},
      {"HTTP/1.1 -00 x\r\n\r\n", "can not connect remote err code: 0"},
      {"HTTP/1.1 -01 x\r\n\r\n", "malformed HTTP status code \"-01\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.10 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.10\""},
      {"HTTQ/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTQ/1.1\""},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", "malformed MIME header initial line:  folded"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed MIME header line: NoColon"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding: \"gzip\""},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "too many transfer encodings: [\"chunked\", \"gzip\"]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\ncontent-length: 11\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"10\", \"11\"]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "bad Content-Length \"+5\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", "bad Content-Length \"9223372036854775808\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "invalid empty Content-Length \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
      {"HTTP/1.1 200 \"q\"\r\nA: b\r\n\r\n", ""},
      {"HTTP/1.1 502 Bad \xff\r\n\r\n", "502 Bad \xef\xbf\xbd"},
      {"HTTP/1.1 200 OK\r\nBad\xc3\r\n\r\n", "malformed MIME header line: Bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const auto r = check_connect_response(c.head);
    // Success is turned into the empty string, so one comparison serves both outcomes and the
    // error is read only when there is one.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.head;
  }
}

// The fixture is built anew for each test, so no runtime state passes from one test to the next.
// The outbounds are made inside the test bodies and are released before the runtime they were
// given.
class HttpOutboundTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpOutbound> outbound(std::uint16_t port, HttpSettings settings = {}) {
    return std::make_shared<HttpOutbound>(test::base_to(AdapterType::Http, t_.runtime_ptr(), port),
                                          std::move(settings));
  }
  TestRuntime t_;
};

// The head may end in CRLF CRLF, LF LF or LF CRLF, and the bytes after it must reach the tunnel
// untouched; the 6 is the length of "TUNNEL". The 407 case expects the same request as the others,
// since the credentials go out at once and not after a challenge.
TEST_F(HttpOutboundTest, SendsTheExactRequestAndHandsOverWhatFollowsTheHead) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\nTUNNEL", "ok TUNNEL"},
      {"HTTP/1.1 200 OK\n\nTUNNEL", "ok TUNNEL"},
      {"HTTP/1.1 200 OK\n\r\nTUNNEL", "ok TUNNEL"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
  };
  for (const auto& c : cases) {
    // Declared before the server, so it is destroyed after it and the script's pointer stays
    // valid.
    test::Received received;
    Server peer(answer_with(c.reply, &received));
    EXPECT_EQ(dial_outcome(t_, *outbound(peer.port(), {"u", "p", {}}), to_127_18080(), 6), c.want) << c.reply;
    EXPECT_EQ(received.get(),
              "CONNECT 127.0.0.1:18080 HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nUser-Agent: Go-http-client/1.1\r\n"
              "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  }
}

// "AB" leaves in the same write as the head, so the client may already hold it when the head ends.
// It must come out of the tunnel before anything read later from the socket.
TEST_F(HttpOutboundTest, TunnelBytesReadWithTheHeadComeFirst) {
  Server proxy([](int fd) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      const std::string b = read_n(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    write_all(fd, "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\nAB");
    // "CD" waits for the client's "x", so it cannot arrive together with "AB" and the two reads
    // stay distinct.
    if (read_n(fd, 1) != "x") return;
    write_all(fd, "CD");
    read_n(fd, 1);
  });
  EXPECT_EQ(test::tunnel_after_read_ahead(t_, *outbound(proxy.port()), to_127_18080()), "hidden AB shown CD");
}

TEST_F(HttpOutboundTest, HeadSizeLimitCountsAfterTheEndTest) {
  // The status line and one header filled so that the blank line's last
  // byte is byte 65537, or a 65537th byte that ends nothing.
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  // The start is 20 bytes long, so 65513 letters and the 4 closing bytes make 65537 in all. That
  // is one byte over 64 KiB, yet the head passes because its end is looked for before its size is
  // judged.
  const std::string ending = std::string(65537 - start.size() - 4, 'a') + "\r\n\r\n";
  // With the start this makes 70020 bytes without a blank line, so byte 65537 ends nothing and the
  // size limit applies.
  const std::string endless = std::string(70000, 'a');
  struct Case {
    std::string reply;
    std::string want;
  };
  for (const auto& c :
       {Case{start + ending + "TUNNEL", "ok TUNNEL"}, Case{start + endless, "response header too large"}}) {
    Server peer(answer_with(c.reply));
    EXPECT_EQ(dial_outcome(t_, *outbound(peer.port()), to_127_18080(), 6), c.want);
  }
}

TEST_F(HttpOutboundTest, ProxyClosingInsideTheHead) {
  // The proxy closes once before sending anything and once after a whole header line. Neither is
  // judged as a malformed response, because the head never reached its blank line.
  for (const std::string reply : {"", "HTTP/1.1 200 OK\r\nX: y\r\n"}) {
    Server peer(answer_with(reply, nullptr, false));
    EXPECT_EQ(dial_outcome(t_, *outbound(peer.port()), to_127_18080(), 1), "unexpected EOF") << reply;
  }
}

TEST_F(HttpOutboundTest, ProxyDownAndUdp) {
  vexa::testing::RefusingPort refusing;
  const auto down = dial_outcome(t_, *outbound(refusing.port()), to_127_18080(), 1);
  const std::string prefix = "127.0.0.1:" + std::to_string(refusing.port()) + " connect error: ";
  // The reason after the prefix comes from the system and may differ between platforms, so the
  // test asks only that there is one.
  EXPECT_TRUE(down.starts_with(prefix) && down.size() > prefix.size()) << down;

  auto http = outbound(refusing.port());
  EXPECT_FALSE(http->support_udp());
  EXPECT_EQ(http->adapter_type(), AdapterType::Http);
  // The closure is a temporary that lives until the full expression ends, which covers the whole
  // run, so the coroutine may use its captures by reference. Moving the call out of `run` would
  // leave them dangling. The port refuses connections, so "no support" also shows that the refusal
  // does not come from a connection attempt.
  const auto udp = t_.run([&]() -> io::Task<std::string> {
    auto r = co_await http->listen_packet_context(to_127_18080());
    co_return r ? "ok" : r.error()->message();
  }());
  EXPECT_EQ(udp, "no support");
}

}  // namespace
}  // namespace vexa::outbound::http
