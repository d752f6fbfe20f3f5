// The pure sniffers over crafted inputs and over bytes captured from real
// clients (tests/data/sniff).
#include <gtest/gtest.h>

#include <string>

#include "sniff_data.hpp"
#include "sniffer/http.hpp"
#include "sniffer/tls.hpp"

namespace vexa::sniffer::test {
namespace {

using K = SniffErrorKind;

// "=host" for a host, else the error kind's number (and the NeedMore total).
std::string outcome(const SniffResult& r) {
  // A host gets a leading "=" so that an empty one still differs from a failure: a blank Host
  // header gives "=", while need_more(517) gives "E", the kind's number and "/517".
  if (r) return "=" + *r;
  std::string s = "E" + std::to_string(static_cast<int>(r.error().kind));
  if (r.error().kind == K::NeedMore) s += "/" + std::to_string(r.error().total);
  return s;
}
// Goes through outcome() as well, so expected and actual text follow the enum's numbers together.
// A NeedMore case builds its error with need_more() instead, because its total is compared too.
std::string err(K k) { return outcome(std::unexpected(SniffError::of(k))); }

TEST(HttpSniff, Table) {
  struct Case {
    std::string data;
    std::string expected;
  };
  // A port is no part of the result, and brackets alone do not make an address: "[a.b]:443" yields
  // a.b. An invalid UTF-8 byte comes back as U+FFFD, the bytes ef bf bd. The last literals are
  // split after the hex escape because an escape takes in every hex digit that follows it, and the
  // "a" of "a.b" is one.
  const Case cases[] = {
      {"", err(K::NoClue)},
      {"GE", err(K::NoClue)},
      // "delete" is tried before these five-letter methods.
      {"patch", err(K::NoClue)},
      {"TRACE", err(K::NoClue)},
      {"abcdefg", err(K::NotHttp)},
      {"GET / HTTP/1.1", err(K::NoClue)},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", err(K::NoClue)},
      {"GET / HTTP/1.1\r\nHOST: Example.COM:8080\r\n\r\n", "=example.com"},
      {"pOsT /x HTTP/1.1\nAccept: */*\nhost:\tA.b\n\n", "=a.b"},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n", err(K::HostIsIp)},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n", err(K::HostIsIp)},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n", err(K::HostIsIp)},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n", err(K::HostIsIp)},
      {"GET / HTTP/1.1\r\nHost: [::1]::80\r\n", err(K::Invalid)},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n", err(K::Invalid)},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n", err(K::Invalid)},
      {"GET / HTTP/1.1\r\nHost: [a.b]:443\r\n", "=a.b"},
      // The last line may be cut off by the end of the data.
      {"GET / HTTP/1.1\r\nX: y\r\nHost: last.example", "=last.example"},
      {"GET / HTTP/1.1\r\nX: y", err(K::NoClue)},
      // The name is compared untrimmed.
      {"GET / HTTP/1.1\r\nHost : a.b\r\n\r\n", err(K::NoClue)},
      {"GET / HTTP/1.1\r\nHost: \r\n", "="},
      // The first Host header decides.
      {"GET / HTTP/1.1\r\nHost: one.a\r\nHost: two.a\r\n", "=one.a"},
      {"GET / HTTP/1.1\r\nHost: \xff"
       "a.b\r\n",
       "=\xef\xbf\xbd"
       "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sniff_http(bytes_of(c.data))), c.expected) << c.data;
  }
}

TEST(HttpSniff, CapturedCurlHead) { EXPECT_EQ(outcome(sniff_http(data_file("curl_http_head.bin"))), "=example.com"); }

// A ClientHello with the cipher-suite length replaced.
Bytes with_cipher_length(Bytes hello, std::size_t len) {
  // Offset 39 comes after the 4-byte header, 2 version bytes, 32 random bytes and the session id
  // length, so this fits only a hello with an empty session id. No other length is adjusted: 4000
  // goes in as 0f a0 while the message stays short, and 3 cuts the second two-byte suite in half.
  hello[39] = static_cast<std::uint8_t>(len >> 8);
  hello[40] = static_cast<std::uint8_t>(len);
  return hello;
}

TEST(TlsSniff, Table) {
  const Bytes alpn = hex("0010000500030268 32");
  // ALPN comes first, so finding b.c shows that an unrelated extension is stepped over.
  const Bytes good = client_hello(concat({alpn, sni_extension("b.c")}));
  const Bytes no_extensions_block = concat({{0x01}, be24(0x2b), hex("0303"), Bytes(32, 0), hex("00 0002 1301 0100")});
  struct Case {
    std::string name;
    Bytes data;
    std::string expected;
  };
  // The header announces 0x0200 = 512 bytes, of which 295 are there. The total in NeedMore counts
  // the 5-byte header too: 512 + 5 = 517.
  Bytes long_record = concat({hex("1603010200"), Bytes(295, 0)});
  // The hand-written server_name blocks read as type, extension length, list length, entries. In
  // "other entry type skipped" the 10-byte list holds a 4-byte entry of type 1, then a 6-byte
  // entry of type 0 with a.b. In "entry past end" the entry claims 9 bytes and 2 follow.
  const Case cases[] = {
      {"four bytes", hex("16030100"), err(K::NoClue)},
      {"application data", hex("1703030005 0000000000"), err(K::NoServerName)},
      {"not version 3", hex("1602010005 0000000000"), err(K::NoServerName)},
      {"cut record", long_record, outcome(std::unexpected(SniffError::need_more(517)))},
      {"name", tls_record(good), "=b.c"},
      {"mixed case name is lowered", tls_record(client_hello(sni_extension("Example.COM"))), "=example.com"},
      {"session id 33", tls_record(client_hello(sni_extension("b.c"), 33)), err(K::NoClue)},
      {"session id 32", tls_record(client_hello(sni_extension("b.c"), 32)), "=b.c"},
      {"odd cipher length", tls_record(with_cipher_length(good, 3)), err(K::Malformed)},
      {"cipher length past end", tls_record(with_cipher_length(good, 4000)), err(K::Malformed)},
      {"no extensions block", tls_record(no_extensions_block), err(K::Malformed)},
      {"empty extensions", tls_record(client_hello({})), err(K::NoServerName)},
      {"no server_name", tls_record(client_hello(alpn)), err(K::NoServerName)},
      {"final dot", tls_record(client_hello(sni_extension("b.c."))), err(K::Malformed)},
      {"empty name", tls_record(client_hello(sni_extension(""))), "="},
      {"extension length past end", tls_record(client_hello(hex("0000 0010 0000"))), err(K::Malformed)},
      {"list length mismatch", tls_record(client_hello(hex("0000 0004 0005 0000"))), err(K::Malformed)},
      {"empty list, later name", tls_record(client_hello(concat({hex("0000 0002 0000"), sni_extension("x.y")}))),
       "=x.y"},
      {"other entry type skipped", tls_record(client_hello(hex("0000 000c 000a 01 0001 61 00 0003 612e62"))), "=a.b"},
      {"entry past end", tls_record(client_hello(hex("0000 0007 0005 00 0009 6162"))), err(K::Malformed)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sniff_tls(c.data)), c.expected) << c.name;
  }
}

TEST(TlsSniff, CapturedClientHellos) {
  EXPECT_EQ(outcome(sniff_tls(data_file("curl_client_hello.bin"))), "=example.com");
  // openssl s_client was given "Example.COM".
  EXPECT_EQ(outcome(sniff_tls(data_file("openssl_client_hello.bin"))), "=example.com");
  // Every cut of a real ClientHello is answered without reading past it.
  const Bytes hello = data_file("curl_client_hello.bin");
  for (std::size_t n = 0; n < hello.size(); ++n) {
    // A copy of exactly n bytes, so that a read beyond the cut leaves the vector instead of
    // landing in the rest of the hello.
    const Bytes cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(n));
    const auto r = sniff_tls(cut);
    // Has to stop here on success, since error() may not be called on a result that holds a host.
    ASSERT_FALSE(r) << n;
    // The record header takes 5 bytes; once it is complete, the length is known and each further
    // cut asks for more.
    EXPECT_EQ(r.error().kind, n < 5 ? K::NoClue : K::NeedMore) << n;
  }
}

}  // namespace
}  // namespace vexa::sniffer::test
