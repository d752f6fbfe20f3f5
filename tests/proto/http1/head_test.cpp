// The HTTP/1 text layer: header lists and the framing they give, start and
// header lines (hostile ones included), heads written out, request targets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "proto/http1/head.hpp"
#include "proto/http1/headers.hpp"
#include "proto/http1/uri.hpp"

namespace vexa::proto::http1 {
namespace {

TEST(HttpText, SplitsAndUris) {
  EXPECT_EQ(strip_default_http_port("h:80"), "h");
  EXPECT_EQ(strip_default_http_port("[::1]:80"), "[::1]");
  // The port has to be exactly 80: 8080 stays, though it ends in the same digits.
  EXPECT_EQ(strip_default_http_port("h:8080"), "h:8080");
  // The extra parentheses keep the commas of the pair from splitting the macro's arguments.
  EXPECT_EQ(parse_http_version("HTTP/1.0"), (std::pair<std::uint8_t, std::uint8_t>{1, 0}));
  EXPECT_FALSE(parse_http_version("HTTP/1.1.1"));
  EXPECT_FALSE(parse_http_version("http/1.1"));

  auto u = parse_absolute_uri("http://h");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, "80");
  EXPECT_EQ(u->path, "/");
  // The host loses its brackets here, while strip_default_http_port above keeps them. A missing
  // port is filled in from the scheme, 80 or 443, and the query stays part of the path.
  u = parse_absolute_uri("https://[::1]/p?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->path, "/p?q=1");
  // The authority ends at whichever of path, query and fragment comes
  // first; a fragment never reaches the path.
  struct Split {
    const char* target;
    const char* host;
    const char* port;
    const char* path;
  };
  for (const Split& c : {Split{"http://h?q=1", "h", "80", "/?q=1"}, Split{"http://h:81?q=/x", "h", "81", "/?q=/x"},
                         Split{"http://h#frag", "h", "80", "/"}, Split{"http://h/p?q#f/g", "h", "80", "/p?q"},
                         Split{"http://[::1]?q", "::1", "80", "/?q"}}) {
    u = parse_absolute_uri(c.target);
    ASSERT_TRUE(u) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->port, c.port) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
  }
  // An ftp target still parses, but with an empty port, so a caller cannot count on having one.
  EXPECT_EQ(parse_absolute_uri("ftp://h/")->port, "");
  u = parse_absolute_uri("HTTP://h/");
  EXPECT_EQ(u->port, "");
  EXPECT_EQ(u->scheme, "http");
  // In order: no scheme at all, an empty scheme, a port without a host, and a bracket that is
  // never closed.
  for (auto bad : {"/index.html", "://h/", "http://:8080/", "http://[::1/"})
    EXPECT_FALSE(parse_absolute_uri(bad)) << bad;
}

// The value of Connection has to be read before that field is dropped, since it names X-Foo as one
// more to remove; otherwise X-Foo would be passed on. The two fields left keep their order.
TEST(HttpText, HopByHop) {
  HeaderList h;
  h.add("Connection", "close, X-Foo");
  h.add("X-Foo", "1");
  h.add("Keep-Alive", "t");
  h.add("TE", "x");
  h.add("Host", "h");
  remove_hop_by_hop_headers(h);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0].first, "Keep-Alive");
  EXPECT_EQ(h.entries()[1].first, "Host");
}

// The body length of a head's Content-Length headers, hostile ones
// included: repeats of one value are that value; anything else leaves the
// length unknown.
TEST(HttpText, DeclaredContentLength) {
  using Kind = DeclaredLength::Kind;
  struct Case {
    std::vector<std::string> values;
    Kind kind;
    std::uint64_t value;
  };
  // Blanks around a number and a leading plus are taken here, whereas HeadScanner refuses "+5". A
  // list counts like repeated fields, so "7, 7" and "7" agree on 7, but an empty item as in "7,"
  // spoils the whole. The largest 64-bit value is still valid, and one more is refused instead of
  // wrapping round to 0.
  const Case cases[] = {
      {{}, Kind::None, 0},
      {{"42"}, Kind::Valid, 42},
      {{" +42 "}, Kind::Valid, 42},
      {{"0"}, Kind::Valid, 0},
      {{"7", "7"}, Kind::Valid, 7},
      {{"7, 7", "7"}, Kind::Valid, 7},
      {{"18446744073709551615"}, Kind::Valid, UINT64_MAX},
      {{"7", "8"}, Kind::Invalid, 0},
      {{"7,8"}, Kind::Invalid, 0},
      {{"7,"}, Kind::Invalid, 0},
      {{","}, Kind::Invalid, 0},
      {{""}, Kind::Invalid, 0},
      {{"-1"}, Kind::Invalid, 0},
      {{"1 2"}, Kind::Invalid, 0},
      {{"0x10"}, Kind::Invalid, 0},
      {{"18446744073709551616"}, Kind::Invalid, 0},
      {{"5", "abc"}, Kind::Invalid, 0},
  };
  for (const auto& c : cases) {
    HeaderList h;
    h.add("Host", "h");
    // The second value goes in under the lower-case name, so repeats are found only if names are
    // compared without regard to case.
    for (std::size_t i = 0; i < c.values.size(); ++i) h.add(i % 2 ? "content-length" : "Content-Length", c.values[i]);
    const auto got = declared_content_length(h);
    const std::string shown =
        c.values.empty() ? "(none)" : c.values[0] + (c.values.size() > 1 ? " | " + c.values[1] : "");
    EXPECT_EQ(got.kind, c.kind) << shown;
    // The value is 0 for None and Invalid as well as for a declared length of 0, so only the kind
    // tells these apart.
    EXPECT_EQ(got.value, c.value) << shown;
  }
}

TEST(HttpHeaderList, LookupsIgnoreCaseAndKeepOrder) {
  HeaderList h{{"Host", "a"}, {"X-A", "1"}, {"host", "b"}};
  EXPECT_EQ(*h.get("HOST"), "a");
  EXPECT_EQ(h.find("x-a"), "1");
  EXPECT_FALSE(h.find("X-B"));
  // Both Host fields go, whatever their case, and a single new one stands last, spelled as in this
  // call.
  h.set("HoSt", "c");
  EXPECT_EQ(h, (HeaderList{{"X-A", "1"}, {"HoSt", "c"}}));
  EXPECT_TRUE(has_token(h.get("X-A"), "1"));
  // Items are trimmed of blanks and compared whole and without regard to case: "upgrade" is found
  // behind its blank, "up" is not.
  const std::string list = "keep-alive , Upgrade";
  EXPECT_TRUE(has_token(&list, "upgrade"));
  EXPECT_FALSE(has_token(&list, "up"));
  EXPECT_FALSE(has_token(nullptr, "upgrade"));
}

// Start lines as a peer may send them: what each parses to, or the error
// text the daemon has always given for it.
TEST(HttpLines, RequestLines) {
  struct Case {
    std::string line;
    std::string method, target{};  // or the error
    // A major of 0 marks a row that has to fail, with the error text in "method", so a version 0.x
    // that parses could not be written as a row here.
    std::uint8_t major = 0, minor = 0;
  };
  // The line is cut at its first two blanks and the rest is the version. A blank too many
  // therefore shows up as a version error: "GET  / HTTP/1.1" has an empty target and the version
  // "/ HTTP/1.1". Each version number has to fit eight bits, so 255 passes and 256 does not. The
  // last row gives its lengths, 15 and 39, because a plain literal would end at the NUL and lose
  // the byte under test.
  const Case cases[] = {
      {"GET / HTTP/1.1", "GET", "/", 1, 1},
      {"CONNECT h:443 HTTP/1.0", "CONNECT", "h:443", 1, 0},
      {"GET / HTTP/255.0", "GET", "/", 255, 0},
      {"GET /a b HTTP/1.1", "http: malformed HTTP version: b HTTP/1.1"},
      {"GET /", "http: malformed request line: GET /"},
      {"", "http: malformed request line: "},
      {"GET  / HTTP/1.1", "http: malformed HTTP version: / HTTP/1.1"},
      {"GET / HTTP/256.0", "http: malformed HTTP version: HTTP/256.0"},
      {"GET / HTTP/1", "http: malformed HTTP version: HTTP/1"},
      {"GET / HTTP/.1", "http: malformed HTTP version: HTTP/.1"},
      {"GET / HTTP/1.-1", "http: malformed HTTP version: HTTP/1.-1"},
      {"GET / http/1.1", "http: malformed HTTP version: http/1.1"},
      {std::string("GET / HTTP/1.1\0", 15), std::string("http: malformed HTTP version: HTTP/1.1\0", 39)},
  };
  for (const auto& c : cases) {
    const auto head = parse_request_line(c.line);
    if (c.major == 0) {
      ASSERT_FALSE(head) << c.line;
      EXPECT_EQ(head.error().message(), c.method);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // head that parsed.
    ASSERT_TRUE(head) << c.line << ": " << head.error().message();
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->major, c.major);
    EXPECT_EQ(head->minor, c.minor);
    EXPECT_TRUE(head->headers.empty());
  }
}

TEST(HttpLines, StatusLines) {
  struct Case {
    std::string line;
    int status;  // -1: the error in `reason`
    std::string reason;
  };
  // This parser is looser than HeadScanner, which wants three digits: a status may have a plus
  // sign and go up to 65535. The reason may be missing together with its blank. Two blanks after
  // the version leave the code empty, which is an error.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.0 101 Switching Protocols", 101, "Switching Protocols"},
      {"HTTP/1.1 204", 204, ""},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 +7 x", 7, "x"},
      {"HTTP/1.1 65535 x", 65535, "x"},
      {"HTTP/1.1 65536 x", -1, "http: malformed status code: 65536"},
      {"HTTP/1.1 -1 x", -1, "http: malformed status code: -1"},
      {"HTTP/1.1  200 OK", -1, "http: malformed status code: "},
      {"HTTP/1.1", -1, "http: malformed response status line: HTTP/1.1"},
      {"HTTX/1.1 200 OK", -1, "http: malformed HTTP version: HTTX/1.1"},
  };
  for (const auto& c : cases) {
    const auto head = parse_status_line(c.line);
    if (c.status < 0) {
      ASSERT_FALSE(head) << c.line;
      EXPECT_EQ(head.error().message(), c.reason);
      continue;
    }
    ASSERT_TRUE(head) << c.line << ": " << head.error().message();
    EXPECT_EQ(head->status, c.status) << c.line;
    EXPECT_EQ(head->reason, c.reason) << c.line;
  }
}

TEST(HttpLines, HeaderLines) {
  struct Case {
    std::string line;
    std::string name, value;  // or the error in `name`
    // Needs a flag of its own, since a line of just ":" parses to an empty name and an empty
    // value.
    bool ok = true;
  };
  // The first colon divides the line, so "a:b:c" gives "b:c" as the value, and blanks go from both
  // ends of name and value. An empty name passes here but is a "bad field" to HeadScanner.
  const Case cases[] = {
      {"X-A:  b c  ", "X-A", "b c"},
      {" Name\t: v", "Name", "v"},
      {"a:b:c", "a", "b:c"},
      {":", "", ""},
      {"Lone\rCR: v", "Lone\rCR", "v"},
      {"nocolon", "http: malformed MIME header line: nocolon", "", false},
      {"", "http: malformed MIME header line: ", "", false},
  };
  for (const auto& c : cases) {
    const auto header = parse_header_line(c.line);
    if (!c.ok) {
      ASSERT_FALSE(header) << c.line;
      EXPECT_EQ(header.error().message(), c.name);
      continue;
    }
    ASSERT_TRUE(header) << c.line;
    EXPECT_EQ(header->first, c.name);
    EXPECT_EQ(header->second, c.value);
  }
}

// The controller compares credentials byte for byte: values keep what
// follows the colon's blanks, trailing spaces included.
TEST(HttpLines, RawHeaderLinesKeepValuesAsSent) {
  // The list starts with a field in it to show that a call replaces what it finds and does not add
  // to it.
  HeaderList out{{"stale", "x"}};
  // The first line is skipped, a line without a colon is passed over, and reading ends at the
  // blank line, so Body is not taken for a field.
  raw_header_lines("GET / HTTP/1.1\r\nAuthorization: Bearer t \r\nnocolon\r\nA:\t\tb\r\n\r\nBody: no\r\n", out);
  EXPECT_EQ(out, (HeaderList{{"Authorization", "Bearer t "}, {"A", "b"}}));
  // With no field lines the list still has to be emptied, or the credentials of the call before
  // would remain in it.
  raw_header_lines("GET / HTTP/1.1\r\n", out);
  EXPECT_TRUE(out.empty());
}

TEST(HttpHead, WrittenOut) {
  // The two heads are filled in a different order: a request has its version last, a response has
  // it first. Both are plain numbers, so a mix-up between major and minor would compile.
  RequestHead req{"GET", "/p?q", {{"Host", "h"}, {"X", ""}}, 1, 0};
  EXPECT_EQ(serialize(req), "GET /p?q HTTP/1.0\r\nHost: h\r\nX: \r\n\r\n");
  ResponseHead resp{1, 1, 101, "Switching Protocols", {{"Upgrade", "websocket"}}};
  EXPECT_EQ(serialize(resp), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  // The blank after the status is written even when the reason is empty.
  ResponseHead bare{2, 0, 204, "", {}};
  EXPECT_EQ(serialize(bare), "HTTP/2.0 204 \r\n\r\n");
  // The widest numbers each field can hold are written whole.
  EXPECT_EQ(serialize(RequestHead{"GET", "/", {}, 255, 255}), "GET / HTTP/255.255\r\n\r\n");
  EXPECT_EQ(serialize(ResponseHead{255, 255, 65535, "R", {}}), "HTTP/255.255 65535 R\r\n\r\n");
  EXPECT_EQ(version_text(10, 0), "HTTP/10.0");
  std::string line = "x";
  // The text is appended, so the "x" survives, and only the line's own ending is added, not the
  // blank line that closes a head. The status is an unsigned here, wider than the 65535 tried in
  // the head above.
  append_status_line(line, 1, 1, std::numeric_limits<unsigned>::max(), "");
  EXPECT_EQ(line, "xHTTP/1.1 " + std::to_string(std::numeric_limits<unsigned>::max()) + " \r\n");
}

// One table serves the proxy's answers and the controller's.
TEST(HttpHead, ReasonPhrases) {
  // 418, 0 and 999 show that a code without an entry still gets a phrase and not an empty text.
  const std::pair<unsigned, std::string_view> cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {407, "Proxy Authentication Required"},
      {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"},
      {505, "HTTP Version Not Supported"},
      {418, "Unknown"},
      {0, "Unknown"},
      {999, "Unknown"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace vexa::proto::http1
