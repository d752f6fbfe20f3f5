// The SOCKS5 outbound against scripted loopback servers: the bytes of the
// greeting, login and request, each way a server can refuse, and the tunnel
// that follows a granted CONNECT.
#include "outbound/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "proxy_peer_support.hpp"
#include "support/refusing_port.hpp"

namespace vexa::outbound::socks5 {
namespace {

using test::dial_outcome;
using vexa::testing::read_n;
using vexa::testing::Server;
using vexa::testing::TestRuntime;
using vexa::testing::write_all;

// Dials the outbound against loopback servers and compares two things: the outcome as text and the
// bytes the server received, written as hex. A Script sets the server's answers, serve plays it on
// a connection while filling a Received, and the test turns that record into hex once the dial has
// ended. Two further servers are written by hand to control how replies are split or joined, and
// the address encoding is checked without a connection. The hex form has one space between bytes,
// which from_hex relies on when reading it back.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // A plain char may be signed, so a byte such as 0xff would otherwise give a negative index
    // after the shift.
    const auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  std::string out;
  // Steps over two digits and one space at a time: "05 00" has 5 characters, so i takes 0 and 3
  // and yields two bytes. Empty text yields no bytes; a doubled space would shift the pairs.
  for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// What the server answers at each stage; an empty answer closes there.
struct Script {
  // If not empty, it needs at least two bytes, because serve reads the chosen method from the
  // second.
  std::string greeting_reply;
  // Used only when the greeting reply picks method 2. If it is empty then, serve goes on to wait
  // for a request and ends when the client closes instead.
  std::string login_reply;
  std::string request_reply;  // sent with "TUNNEL" after it
  bool tunnel = true;         // false: close right after the request reply
};

// Reads each client message whole (the client writes each before it reads)
// and answers it from the script; records every byte it read.
std::function<void(int)> serve(Script script, test::Received& received) {
  // The script is moved into the closure, but `received` is held by reference and must outlive the
  // server that runs it.
  return [script = std::move(script), &received](int fd) {
    // Records what arrived even when the read came up short, so a message cut off midway still
    // shows in the comparison.
    auto take = [&](std::size_t n) {
      std::string got = read_n(fd, n);
      received.add(got);
      return got;
    };
    // Version, method count and a single method make 3 bytes, so this fits a client that offers
    // exactly one method.
    if (take(3).size() < 3) return;
    if (script.greeting_reply.empty()) return;
    write_all(fd, script.greeting_reply);
    if (static_cast<unsigned char>(script.greeting_reply[1]) == 2 && !script.login_reply.empty()) {
      // The login carries its own lengths: version and username length, username, password length,
      // password. For "u" and "pw" that is 01 01 75 02 70 77.
      const std::string head = take(2);
      if (head.size() < 2) return;
      take(static_cast<unsigned char>(head[1]));
      const std::string plen = take(1);
      if (plen.empty()) return;
      take(static_cast<unsigned char>(plen[0]));
      write_all(fd, script.login_reply);
    }
    const std::string request = take(4);
    if (request.size() < 4) return;
    // The fourth byte is the address type and decides how much is left: 4 or 16 address bytes plus
    // 2 for the port, or a length byte, the name and the port. For "host" the length is 4, so 6
    // more bytes are read after it.
    switch (request[3]) {
      case 1: take(6); break;
      case 4: take(18); break;
      case 3: take(static_cast<unsigned char>(take(1)[0]) + std::size_t{2}); break;
      default: return;
    }
    if (script.request_reply.empty()) return;
    if (!script.tunnel) return write_all(fd, script.request_reply);
    // Reply and tunnel bytes go out in one write, so a client that reads past the end of the reply
    // would lose the start of the tunnel unless it keeps the surplus.
    write_all(fd, script.request_reply + "TUNNEL");
    // Holds the connection open until the client writes or closes. It bypasses `take`, so tunnel
    // bytes do not enter the record.
    read_n(fd, 1);
  };
}

Metadata to_name(std::string host, std::uint16_t port = 443) {
  Metadata md;
  md.host = std::move(host);
  md.destination_ip = base::IpAddr::v4(10, 0, 0, 1);  // the name wins
  md.destination_port = port;
  return md;
}

const std::string kGranted = from_hex("05 00 00 01 7f 00 00 01 1f 90");

class Socks5OutboundTest : public ::testing::Test {
 protected:
  std::shared_ptr<Socks5Outbound> outbound(std::uint16_t port, stream::socks5::Credentials credentials = {}) {
    return std::make_shared<Socks5Outbound>(test::base_to(AdapterType::Socks5, t_.runtime_ptr(), port),
                                            std::move(credentials));
  }
  TestRuntime t_;
};

TEST_F(Socks5OutboundTest, HandshakeBytesAndOutcomes) {
  // Version 5, CONNECT, a reserved zero, type 3 for a name, length 4, "host", then port 0x01bb =
  // 443.
  const std::string connect_name = "05 01 00 03 04 68 6f 73 74 01 bb";  // host:443
  struct Case {
    const char* what;
    stream::socks5::Credentials credentials;
    Script script;
    std::string want;
    // The whole of what the client sent, so in a failing case it also proves that the client
    // stopped there: after "05 ff" nothing follows the greeting.
    std::string want_sent;  // hex
  };
  // The method offered depends on the username alone: an empty password still logs in with length
  // 00, while a password without a username offers method 0. The last case turns the tunnel off so
  // that the reply ends after two bytes.
  const std::vector<Case> cases = {
      {"no login", {}, {from_hex("05 00"), "", kGranted}, "ok TUNNEL", "05 01 00 " + connect_name},
      {"login",
       {"u", "pw"},
       {from_hex("05 02"), from_hex("01 00"), kGranted},
       "ok TUNNEL",
       "05 01 02 01 01 75 02 70 77 " + connect_name},
      {"username with an empty password",
       {"u", ""},
       {from_hex("05 02"), from_hex("01 00"), kGranted},
       "ok TUNNEL",
       "05 01 02 01 01 75 00 " + connect_name},
      {"a password without a username offers no login",
       {"", "pw"},
       {from_hex("05 00"), "", kGranted},
       "ok TUNNEL",
       "05 01 00 " + connect_name},
      {"bound address as a name",
       {},
       {from_hex("05 00"), "", from_hex("05 00 00 03 01 61 00 50")},
       "ok TUNNEL",
       "05 01 00 " + connect_name},
      {"no acceptable method", {"u", "p"}, {from_hex("05 ff"), "", ""}, "SOCKS need auth", "05 01 02"},
      {"login asked without credentials", {}, {from_hex("05 02"), "", ""}, "auth failed", "05 01 00"},
      {"wrong version", {}, {from_hex("04 00"), "", ""}, "SOCKS version error", "05 01 00"},
      {"login refused",
       {"u", "p"},
       {from_hex("05 02"), from_hex("01 01"), ""},
       "rejected username/password",
       "05 01 02 01 01 75 01 70"},
      {"connection refused",
       {},
       {from_hex("05 00"), "", from_hex("05 05 00 01 00 00 00 00 00 00")},
       "socks5: server reply 5: connection refused",
       "05 01 00 " + connect_name},
      {"unassigned code",
       {},
       {from_hex("05 00"), "", from_hex("05 09 00 01 00 00 00 00 00 00")},
       "socks5: server reply 9: unassigned",
       "05 01 00 " + connect_name},
      {"closed after the greeting", {}, {"", "", ""}, "EOF", "05 01 00"},
      {"closed inside the reply",
       {},
       {from_hex("05 00"), "", from_hex("05 00"), false},
       "EOF",
       "05 01 00 " + connect_name},
  };
  for (const auto& c : cases) {
    // Fresh for each case, and declared before the server so that it is destroyed after it.
    test::Received received;
    Server peer(serve(c.script, received));
    EXPECT_EQ(dial_outcome(t_, *outbound(peer.port(), c.credentials), to_name("host"), 6), c.want) << c.what;
    EXPECT_EQ(hex(received.get()), c.want_sent) << c.what;
  }
}

// The reply and the first tunnel bytes in one segment, then the rest once
// the client has written; and a reply dripped a few bytes per segment.
TEST_F(Socks5OutboundTest, RepliesReadAheadKeepTheTunnelExact) {
  Server one_segment([](int fd) {
    if (read_n(fd, 3).size() < 3) return;
    write_all(fd, from_hex("05 00"));
    // 4 fixed bytes, a length byte, 4 for the name and 2 for the port make 11.
    if (read_n(fd, 11).size() < 11) return;  // CONNECT host:443
    write_all(fd, kGranted + "AB");
    // "CD" is held back until the client's "x" arrives, so it cannot be part of what was read
    // ahead with the reply.
    if (read_n(fd, 1) != "x") return;
    write_all(fd, "CD");
    read_n(fd, 1);
  });
  EXPECT_EQ(test::tunnel_after_read_ahead(t_, *outbound(one_segment.port()), to_name("host")), "hidden AB shown CD");

  Server dripping([](int fd) {
    if (read_n(fd, 3).size() < 3) return;
    write_all(fd, from_hex("05 00"));
    if (read_n(fd, 11).size() < 11) return;
    // The cuts fall inside the fixed head, before the name's length and between the two port
    // bytes. The bound name is "a.b.c", 5 bytes, and the last port byte comes together with the
    // first tunnel bytes.
    for (const char* piece : {"05", "00 00", "03", "05 61 2e 62 2e 63", "01"}) {
      write_all(fd, from_hex(piece));
      // The pause makes it likely that each piece arrives as a separate read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    write_all(fd, from_hex("bb") + "TUNNEL");
    read_n(fd, 1);
  });
  EXPECT_EQ(dial_outcome(t_, *outbound(dripping.port()), to_name("host"), 6), "ok TUNNEL");
}

TEST_F(Socks5OutboundTest, TargetAddressForms) {
  Metadata v6;
  v6.destination_ip = base::IpAddr::parse("2001:db8::1");
  v6.destination_port = 80;
  // An IPv4-mapped address must go out as type 1 with 4 bytes, not as a 16-byte type 4.
  Metadata mapped;
  mapped.destination_ip = base::IpAddr::parse("::ffff:127.0.0.1");
  mapped.destination_port = 80;
  struct Case {
    Metadata metadata;
    // Compared as a prefix, so "03 ff" checks just the type and the length of the 255-byte name.
    // 255 is the most that a length byte can hold, and 256 has to be an error.
    std::string want;  // hex, or the error text
  };
  const std::vector<Case> cases = {
      {to_name("host"), "03 04 68 6f 73 74 01 bb"},
      {v6, "04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 50"},
      {mapped, "01 7f 00 00 01 00 50"},
      {to_name(std::string(255, 'a')), "03 ff"},
      {to_name(std::string(256, 'a')), "socks5: destination host name longer than 255 bytes"},
      {Metadata{}, "socks5: no destination address"},
  };
  for (const auto& c : cases) {
    const auto r = socks_addr_from_metadata(c.metadata);
    const std::string got =
        r ? hex(std::string_view(reinterpret_cast<const char*>(r->data()), r->size())) : r.error().message();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.want;
  }
}

TEST_F(Socks5OutboundTest, RefusedBeforeAnyByteIsSent) {
  test::Received received;
  // This script would grant the request, so the two refusals below can only come from the client's
  // own checks. Both dials share one record, which must still be empty at the end.
  Server peer(serve({from_hex("05 00"), "", kGranted}, received));
  EXPECT_EQ(dial_outcome(t_, *outbound(peer.port()), to_name(std::string(256, 'a')), 1),
            "socks5: destination host name longer than 255 bytes");
  EXPECT_EQ(dial_outcome(t_, *outbound(peer.port(), {std::string(256, 'u'), "p"}), to_name("host"), 1),
            "socks5: username or password longer than 255 bytes");
  EXPECT_EQ(hex(received.get()), "");

  vexa::testing::RefusingPort refusing;
  const auto down = dial_outcome(t_, *outbound(refusing.port()), to_name("host"), 1);
  // Only the address and the fixed words are compared; the reason after them is left open.
  EXPECT_TRUE(down.starts_with("127.0.0.1:" + std::to_string(refusing.port()) + " connect error: ")) << down;
}

}  // namespace
}  // namespace vexa::outbound::socks5
