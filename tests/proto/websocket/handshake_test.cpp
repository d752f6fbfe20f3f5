// The opening handshake's texts: the client request byte for byte (header
// order, canonical names, Host and User-Agent rules, early data in a
// header or the path), the server reply and accept value, the head scanner's
// limit, and the parsers' failures in the order they are checked.
#include "proto/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::proto::websocket {
namespace {

// Views the text without copying it, so the text must outlive the span. A temporary string works
// only within the same full expression.
base::ConstByteSpan bytes(std::string_view s) { return base::text_bytes(s); }

// Compares whole requests, so order, spelling and line ends all count. Host and User-Agent come
// first and the other lines follow sorted by canonical name. Repeated names keep their given
// order, as X-A 1 and 2 show, and "bad name" comes last because lower-case letters sort after
// capitals in ASCII.
TEST(WsClientRequest, HeadsAreWrittenByteForByte) {
  // The sample key of RFC 6455, fixed so that the expected text can be written out in full.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    HeaderPairs headers;
    std::string path;
    // Unset means there is no early data at all.
    std::optional<std::string> early;
    // Names the header that carries the early data. When it is empty the data goes into the path
    // instead, in front of any query: "/ws?x=1" with "E" becomes "/wsE?x=1".
    std::string early_header;
    std::string want;
  };
  const Case cases[] = {
      {"plain",
       {},
       "/ws",
       std::nullopt,
       "",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\nSec-Websocket-Key: " +
           key + "\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n"},
      {"early data header sorts between key and version",
       {},
       "/ws",
       "RUQ",
       "Sec-WebSocket-Protocol",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\nSec-Websocket-Key: " +
           key + "\r\nSec-Websocket-Protocol: RUQ\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n"},
      {"early data in the path before the query",
       {},
       "/ws?x=1",
       "E",
       "",
       "GET /wsE?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: " +
           key + "\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n"},
      {"host header replaces the host and is written once, names fold, a bad name stays",
       {{"hOSt", "cdn.test"}, {"x-a", "1"}, {"X-A", "2"}, {"bad name", "v"}, {"user-agent", "UA/1"}},
       "/",
       std::nullopt,
       "",
       "GET / HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: UA/1\r\nConnection: Upgrade\r\nSec-Websocket-Key: " + key +
           "\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\nX-A: 1\r\nX-A: 2\r\nbad name: v\r\n\r\n"},
      {"an empty user agent drops its line",
       {{"User-Agent", ""}},
       "/",
       std::nullopt,
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nSec-Websocket-Key: " + key +
           "\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> early;
    // Assigned only when set, so that absent early data stays distinct from empty data. The view
    // borrows from the case, which outlives the request.
    if (c.early) early = *c.early;
    const ClientRequest r{"h", c.path, std::string_view(key), &c.headers, early, c.early_header};
    EXPECT_EQ(build_client_request(r), c.want) << c.name;
  }
  // The plain upgrade mode sends no key and no version.
  const ClientRequest plain{"h", "/", std::nullopt, nullptr, std::nullopt, ""};
  // A null header list means no extra headers, and the default User-Agent is still written.
  EXPECT_EQ(build_client_request(plain),
            "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\n\r\n");
}

TEST(WsClientRequest, PathsAndNamesNormalise) {
  // A slash is put in front only when the path does not start with one, so "?q" becomes "/?q". A
  // query stays as it is, even an empty one.
  const std::pair<const char*, const char*> paths[] = {
      {"", "/"}, {"ws", "/ws"}, {"/ws", "/ws"}, {"/ws?a=1", "/ws?a=1"}, {"/ws?", "/ws?"}, {"?q", "/?q"}};
  for (auto [in, want] : paths) EXPECT_EQ(normalize_request_path(in), want) << in;
  // Each part between hyphens gets a capital and the rest is lowered, so "WebSocket" turns into
  // "Websocket". A name with a byte that header names do not allow (space, colon, non-ASCII) is
  // returned unchanged, which is why "a b" does not become "A b".
  const std::pair<const char*, const char*> names[] = {{"Sec-WebSocket-Key", "Sec-Websocket-Key"},
                                                       {"x-a", "X-A"},
                                                       {"", ""},
                                                       {"a b", "a b"},
                                                       {"x:y", "x:y"},
                                                       {"\xC3\xA9-x", "\xC3\xA9-x"}};
  for (auto [in, want] : names) EXPECT_EQ(canonical_header_key(in), want) << in;
}

TEST(WsServerReply, AcceptValueAndReply) {
  // Key and accept value are the example pair of RFC 6455: the base64 of a SHA-1 over the key and
  // a fixed GUID.
  EXPECT_EQ(compute_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Only the first 24 bytes of a longer key count; a shorter one is padded.
  EXPECT_EQ(compute_accept_key("dGhlIHNhbXBsZSBub25jZQ==abcdef"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Three characters and 21 zero bytes make up the 24 that are hashed. The string is built with an
  // explicit count, as a literal would end at its first zero byte.
  EXPECT_EQ(compute_accept_key("abc"), accept_digest(std::string("abc") + std::string(21, '\0')));
  EXPECT_EQ(build_server_response(compute_accept_key("dGhlIHNhbXBsZSBub25jZQ==")),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-Websocket-Accept: "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
}

TEST(WsHeadScan, EndsWithinTheLimit) {
  // The limit includes the terminator: kMaxHead - 4 bytes and the four of the blank line give
  // exactly kMaxHead, which is still accepted. One more byte below is too large.
  std::string exact(kMaxHead - 4, 'a');
  exact += "\r\n\r\n";
  EXPECT_EQ(scan_head(bytes(exact)).state, HeadScan::State::Complete);
  EXPECT_EQ(scan_head(bytes(exact)).length, kMaxHead);
  std::string over(kMaxHead - 3, 'a');
  over += "\r\n\r\n";
  EXPECT_EQ(scan_head(bytes(over)).state, HeadScan::State::TooLarge);
  // One byte under the limit without a terminator is not yet an error; the scanner just asks for
  // more.
  EXPECT_EQ(scan_head(bytes(std::string(kMaxHead - 1, 'a'))).state, HeadScan::State::NeedMore);
  // A terminator cut across two reads is found from where the last scan
  // stopped; the bytes after the head are not part of it.
  const std::string head = "HTTP/1.1 101 x\r\n\r\n\x82\x01z";
  // The status line is 14 bytes, so a cut at 15 leaves only the first CR of the terminator in
  // view.
  EXPECT_EQ(scan_head(bytes(head).first(15)).state, HeadScan::State::NeedMore);
  // The terminator starts at 14, before the resume point of 15, so the scanner has to look back a
  // little from where it is told to start. The length still counts from the start of the buffer:
  // 14 + 4 = 18, leaving the three frame bytes out.
  const HeadScan done = scan_head(bytes(head), 15);
  EXPECT_EQ(done.state, HeadScan::State::Complete);
  EXPECT_EQ(done.length, 18u);
}

// Runs both steps a client takes, parsing and then the upgrade check, and reduces them to one
// text: the first error's message, or "ok". The check runs only on a head that parsed.
std::string response_outcome(std::string_view head) {
  auto r = parse_response_head(bytes(head));
  if (!r) return r.error().message();
  auto c = check_upgrade_response(*r);
  return c ? "ok" : c.error().message();
}

TEST(WsResponseHead, ParsesAndChecksInOrder) {
  // Header names and values match in any case, but the value must match as a whole, so the list
  // "keep-alive, Upgrade" is refused. The 404 lacks both headers and still reports its status,
  // which shows that the status is checked first. 65536 is all digits but gets the same error as a
  // code with a letter in it, and two spaces leave the code field empty.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 101 Whatever\r\nconnection: UPGRADE\r\nupgrade: WebSocket\r\n\r\n", "ok"},
      {"HTTP/1.1 101\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "ok"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "websocket: 响应缺 Connection:upgrade / Upgrade:websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "websocket: 响应缺 Connection:upgrade / Upgrade:websocket"},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "websocket: 非 101 Switching Protocols"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "websocket: 非 101 Switching Protocols"},
      {"\r\n\r\n", "websocket: 响应缺状态码"},
      {"HTTP/1.1\r\n\r\n", "websocket: 响应缺状态码"},
      {"HTTP/1.1 1O1 x\r\n\r\n", "websocket: 状态码非数字"},
      {"HTTP/1.1 65536 x\r\n\r\n", "websocket: 状态码非数字"},
      {"HTTP/1.1  101 x\r\n\r\n", "websocket: 状态码非数字"},
      {"HTTP/1.1 101 \xFF\r\n\r\n", "websocket: 响应非 UTF-8"},
      {"", "websocket: 响应空"},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(response_outcome(head), want) << head;
}

TEST(WsRequestHead, FieldsAndHeaders) {
  // The input has a line without a colon and a blank line before the last headers. Both are
  // skipped and neither ends the parsing.
  auto r = parse_request_head(bytes("GET /ws?ed=1 HTTP/1.1\r\nHost:  h \r\nno colon\r\n\r\nX: 1\r\nx: 2\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/ws?ed=1");
  EXPECT_EQ(r->protocol, "HTTP/1.1");
  // Values lose the blanks around them, names keep their spelling, and repeated headers all stay,
  // in order.
  EXPECT_EQ(r->headers, (HeaderLines{{"Host", "h"}, {"X", "1"}, {"x", "2"}}));
  // The lookup ignores case and returns the first match, so "x" finds the value of "X".
  EXPECT_EQ(find_header(r->headers, "x"), "1");
  EXPECT_EQ(find_header(r->headers, "Xx"), std::nullopt);
  EXPECT_EQ(path_without_query(r->target), "/ws");
  // The third field keeps its spaces.
  EXPECT_EQ(parse_request_head(bytes("GET / HTTP/1.1 extra\r\n\r\n"))->protocol, "HTTP/1.1 extra");
  const std::pair<const char*, const char*> bad[] = {{"GET\r\n\r\n", "websocket: 请求缺 URI"},
                                                     {"GET /\r\n\r\n", "websocket: 请求缺协议"},
                                                     {"", "websocket: 请求空"},
                                                     {"GET /\xC0 HTTP/1.1\r\n\r\n", "websocket: 请求非 UTF-8"}};
  // Reads the error straight away, so each of these heads has to fail to parse.
  for (auto [head, want] : bad) EXPECT_EQ(parse_request_head(bytes(head)).error().message(), want) << head;
}

}  // namespace
}  // namespace vexa::proto::websocket
