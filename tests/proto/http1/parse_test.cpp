// HTTP/1 messages parsed as they arrive: heads (hostile ones included)
// whole and in every split, the limits on them, and bodies out of each
// framing, chunked ones broken in every way a peer can break them.
#include "proto/http1/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::proto::http1 {
namespace {

// A head's outcome as one text: the error's, "more" while it is not whole,
// or its parts (then the facts, then a field a line).
std::string shown(const HeadStep& step, const std::string& parts, const HeadFacts& facts, const HeaderList& fields) {
  // For a failure or an unfinished head only this text is compared, so whatever the scanner has
  // already put into the head and facts by then does not count.
  if (step.kind == HeadStep::Kind::Failed) return std::string(error_text(step.error));
  if (step.kind == HeadStep::Kind::NeedMore) return "more";
  // The size covers the head with its blank line and nothing behind it: a 17-byte start line and
  // the blank line give @19, even with "body" following.
  std::string out = parts + " @" + std::to_string(step.size);
  if (facts.content_length) out += " length " + std::to_string(*facts.content_length);
  if (facts.chunked) out += " chunked";
  if (facts.close) out += " close";
  if (facts.keep_alive) out += " keep-alive";
  for (const auto& [n, v] : fields) out += "\n" + n + "=[" + v + "]";
  return out;
}

std::string parts(const ResponseHead& h) {
  // The major version is a fixed 1 because the scanner accepts just HTTP/1.0 and HTTP/1.1 in these
  // cases; 1.2 and 2.0 come out as "bad version".
  return std::to_string(h.status) + " 1." + std::to_string(h.minor) + " [" + h.reason + "]";
}
std::string parts(const RequestHead& h) { return h.method + " " + h.target + " 1." + std::to_string(h.minor); }

// Fed as the pieces say: every byte so far at each look.
template <class Head>
std::string outcome(const std::vector<std::string>& pieces, std::size_t limit = 8192) {
  // One scanner, head and facts serve all the pieces, since progress made at one look carries over
  // to the next.
  HeadScanner scanner(limit);
  Head head;
  HeadFacts facts;
  std::string bytes;
  HeadStep step;
  for (const auto& p : pieces) {
    // Growing the string may move it, so what the scanner remembers between looks cannot be
    // addresses into the text.
    bytes += p;
    step = scanner.scan(bytes, head, facts);
    // The first answer that is not NeedMore is final; a fault may be reported long before the last
    // piece is in.
    if (step.kind != HeadStep::Kind::NeedMore) break;
  }
  return shown(step, parts(head), facts, head.headers);
}

// For n bytes this gives the whole text, n - 1 cuts in two, and one list of single bytes. For an
// empty text that last list has no pieces, so outcome never scans and its "more" comes from a
// default HeadStep.
std::vector<std::vector<std::string>> splits_of(const std::string& text) {
  std::vector<std::vector<std::string>> out{{text}};
  for (std::size_t at = 1; at < text.size(); ++at) out.push_back({text.substr(0, at), text.substr(at)});
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

struct HeadCase {
  std::string bytes;
  std::string outcome;
};

template <class Head>
void expect_in_every_split(const std::vector<HeadCase>& cases) {
  for (const auto& c : cases) {
    for (const auto& pieces : splits_of(c.bytes)) {
      SCOPED_TRACE(::testing::PrintToString(c.bytes) + " in " + std::to_string(pieces.size()) + " pieces");
      const auto got = outcome<Head>(pieces);
      EXPECT_EQ(got, c.outcome);
      // One wrong split is enough to show the fault; going on would report the same case again for
      // nearly each of its bytes.
      if (got != c.outcome) break;
    }
  }
}

// A head that has come whole (its blank line in) ends the same however its
// bytes were split: a fault found early is the one found late.
TEST(HttpHeadScanner, ResponseHeadsWholeAndInEverySplit) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Trailing blanks stay in a reason but are trimmed from a value. Chunked counts only as the last
  // coding, so "chunked, gzip" does not set it. Equal lengths agree, in one field or two, and
  // differing ones are "multiple Content-Length". When a length meets a coding, the error names
  // whichever field came second. The last row's value is "a", a joining blank and kMaxFoldedValue
  // more bytes, two over that bound.
  const std::vector<HeadCase> cases = {
      {ok + "\r\nbody", "200 1.1 [OK] @19"},
      {"HTTP/1.0 404 Not  Found \r\nX:  a b \t\r\n\r\n", "404 1.0 [Not  Found ] @39\nX=[a b]"},
      {"HTTP/1.1 200 \r\n\r\n", "200 1.1 [] @17"},
      {"HTTP/1.1 999 \xff\x80\r\n\r\n", "999 1.1 [\xff\x80] @19"},
      // Folded lines join with one space; an empty first line lets the next begin the value.
      {ok + "A: one \r\n  two\r\n\tthree \r\nB:\r\n x\r\nC:\r\n\r\n",
       "200 1.1 [OK] @56\nA=[one two three]\nB=[x]\nC=[]"},
      {ok + "Content-Length: 5, 5\r\ncontent-length: 5\r\n\r\n",
       "200 1.1 [OK] @60 length 5\nContent-Length=[5, 5]\ncontent-length=[5]"},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", "200 1.1 [OK] @53 chunked\nTransfer-Encoding=[gzip, chunked]"},
      {ok + "Transfer-Encoding: chunked, gzip\r\n\r\n", "200 1.1 [OK] @53\nTransfer-Encoding=[chunked, gzip]"},
      {ok + "Transfer-Encoding: chunked;q=1\r\n\r\n", "200 1.1 [OK] @51 chunked\nTransfer-Encoding=[chunked;q=1]"},
      {ok + "Connection: , Close,,upgrade\r\nProxy-Connection: keep-alive\r\n\r\n",
       "200 1.1 [OK] @79 close keep-alive\nConnection=[, Close,,upgrade]\nProxy-Connection=[keep-alive]"},
      {"", "more"},
      {ok + "X: y\r\n", "more"},
      {"HTTP/1.", "more"},
      {"not http at all\r\n\r\n", "bad version"},
      {"HTTP/1.2 200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.1\t200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 20x OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 200 O\x7fK\r\n\r\n", "bad reason"},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", "bad line ending"},
      {ok + "X: a\r\r\n\r\n", "bad line ending"},
      {ok + "\rX\r\n\r\n", "bad line ending"},
      {ok + ": v\r\n\r\n", "bad field"},
      {ok + "X : v\r\n\r\n", "bad field"},
      {ok + "X\r\n\r\n", "bad field"},
      {ok + "X: a" + std::string(1, '\0') + "b\r\n\r\n", "bad value"},
      {ok + "Connection: a b\r\n\r\n", "bad value"},
      {ok + "Content-Length: +5\r\n\r\n", "bad Content-Length"},
      {ok + "Content-Length: 5,,5\r\n\r\n", "bad Content-Length"},
      {ok + "Content-Length: 5,\r\n\r\n", "bad Content-Length"},
      {ok + "Content-Length:\r\n\r\n", "bad Content-Length"},
      {ok + "Content-Length: 18446744073709551616\r\n\r\n", "bad Content-Length"},
      {ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "bad Content-Length"},
      {ok + "Content-Length: 5, 6\r\n\r\n", "multiple Content-Length"},
      {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "multiple Content-Length"},
      {ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "bad Transfer-Encoding"},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "bad Transfer-Encoding"},
      {ok + "X: a\r\n " + std::string(kMaxFoldedValue, 'b') + "\r\n\r\n", "header limit exceeded"},
  };
  expect_in_every_split<ResponseHead>(cases);
}

TEST(HttpHeadScanner, RequestHeadsWholeAndInEverySplit) {
  // Two blanks after the method are a "bad target" here, since the empty target is checked first,
  // where parse_request_line complains about the version. Bytes above 0x7f and quotes may stand in
  // a target, but DEL may not. A line feed without its CR does not end the line; it is read as
  // part of the version and refused.
  const std::vector<HeadCase> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / 1.1 @27\nHost=[h]"},
      {"M-SEARCH * HTTP/1.0\r\n\r\n", "M-SEARCH * 1.0 @23"},
      {"GET /\xc3\xa9?q=\"x\" HTTP/1.1\r\n\r\n", "GET /\xc3\xa9?q=\"x\" 1.1 @26"},
      {"GET  / HTTP/1.1\r\n\r\n", "bad target"},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", "bad target"},
      {" GET / HTTP/1.1\r\n\r\n", "bad method"},
      {"G(T / HTTP/1.1\r\n\r\n", "bad method"},
      {"GET / HTTP/1.1 \r\n\r\n", "bad version"},
      {"GET / HTTP/2.0\r\n\r\n", "bad version"},
      {"GET / HTTP/1.1\n\r\n\r\n", "bad version"},
  };
  expect_in_every_split<RequestHead>(cases);
}

// The limit holds the start line and the header lines apart; a head that
// never ends fails once it passes the limit, however slowly it comes.
TEST(HttpHeadScanner, TheLimit) {
  const std::string start = "HTTP/1.1 200 OK\r\n";  // 17 bytes
  // A line takes five bytes besides its value: the name, colon and blank, then the line end.
  const auto line = [](std::size_t value) { return "X: " + std::string(value, 'a') + "\r\n"; };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"header lines of the limit, blank line included",
       {start + line(27) + "\r\n"},
       34,
       "200 1.1 [OK] @51\nX=[" + std::string(27, 'a') + "]"},
      {"one byte more", {start + line(28) + "\r\n"}, 34, "header limit exceeded"},
      {"a start line past the limit", {start + "\r\n"}, 16, "header limit exceeded"},
      {"lines whole at the first look count no more",
       {start + line(20) + "X", ": " + std::string(20, 'a') + "\r\n\r\n"},
       34,
       "200 1.1 [OK] @69\nX=[" + std::string(20, 'a') + "]\nX=[" + std::string(20, 'a') + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<ResponseHead>(c.pieces, c.limit), c.outcome);
  }
  for (const std::size_t piece : {1u, 7u, 1000u}) {
    HeadScanner scanner(4096);
    ResponseHead head;
    HeadFacts facts;
    std::string bytes = start;
    // A new step has to begin as NeedMore, or the loop below would not run even once.
    HeadStep step;
    // The second condition ends the loop if the scanner never gives up, so a broken limit fails
    // the test instead of hanging it.
    while (step.kind == HeadStep::Kind::NeedMore && bytes.size() < 3 * 4096) {
      bytes += std::string(piece, 'a');
      step = scanner.scan(bytes, head, facts);
    }
    EXPECT_EQ(step.kind, HeadStep::Kind::Failed) << piece;
    EXPECT_EQ(step.error, ParseError::HeaderLimit) << piece;
    // The failure has to come at the first look past the limit: 4096 for the field lines, 17 for
    // the start line, and at most one piece of overshoot.
    EXPECT_LE(bytes.size(), 4096 + 17 + piece) << piece;
  }
}

// A body's payload and how it ended ("partial message" at the end of the
// stream included), the input handed in pieces of `piece` bytes and the
// payload taken at most `room` bytes at a time.
std::string body_outcome(BodyFraming framing, const std::string& input, std::size_t piece, std::size_t room,
                         std::optional<std::uint64_t> limit = std::nullopt) {
  // The facts have to agree with the framing, as they would after a scanned head. A length or
  // coding in the trailer is then refused just as it is in a head that has already said chunked.
  HeadFacts facts;
  facts.chunked = framing.kind == BodyFraming::Kind::Chunked;
  BodyDecoder body(framing, facts, limit);
  std::string pending, payload;
  std::size_t fed = 0;
  while (!body.done()) {
    // With nothing pending the decoder is not asked; an empty step uses no bytes and so falls
    // through to feeding the next piece.
    const auto step = pending.empty() ? BodyStep{} : body.step(pending, room);
    if (step.data_size > room) return "room overrun";
    // The payload has to be copied out before the erase, because data_at counts from the front of
    // the pending bytes as they are now.
    payload += pending.substr(step.data_at, step.data_size);
    pending.erase(0, step.used);
    if (step.error) return payload + "<" + std::string(error_text(*step.error)) + ">";
    // More input is fed only once the decoder can use nothing of what it has. Each round thus uses
    // bytes, feeds some or ends, so the loop cannot stall.
    if (step.used > 0) continue;
    // At the end of the input, finish decides whether stopping here is allowed: it is for a body
    // that runs until close, while a length or chunks cut short give "partial message".
    if (fed == input.size()) {
      if (auto e = body.finish()) return payload + "<" + std::string(error_text(*e)) + ">";
      break;
    }
    pending += input.substr(fed, piece);
    fed = std::min(input.size(), fed + piece);
  }
  // Left over is what was never fed plus what is still pending, so the count does not depend on
  // the piece size. For "helloNEXT" with a length of 5, single bytes leave 9 - 5 + 0 = 4 and one
  // big piece leaves 0 + 4.
  return payload +
         (pending.empty() && fed == input.size() ? "" : " +" + std::to_string(input.size() - fed + pending.size()));
}

// What follows the body stays unread (shown as "+n").
TEST(HttpBodyDecoder, EveryFramingInEverySplit) {
  const BodyFraming chunked{BodyFraming::Kind::Chunked};
  struct Case {
    const char* name;
    BodyFraming framing;
    std::string input;
    std::string outcome;
    std::optional<std::uint64_t> limit = std::nullopt;
  };
  // Payload handed out before a fault stays in the outcome, as in "abc<bad chunk>". The limit is
  // checked against the size line: with 3 bytes taken and 3 more announced, 6 is over 5, so none
  // of "def" comes out. Size lines allow leading zeros and either case of hex digit. A quoted
  // value cannot carry a line end, escaped or not.
  const std::vector<Case> cases = {
      {"a length", {BodyFraming::Kind::Length, 5}, "helloNEXT", "hello +4"},
      {"a length cut short", {BodyFraming::Kind::Length, 5}, "hel", "hel<partial message>"},
      {"to the end of the stream", {BodyFraming::Kind::UntilClose}, "all of it", "all of it"},
      {"no body", {}, "NEXT", " +4"},
      {"chunks, extensions, a trailer", chunked,
       "3;a=b;c=\"d\\\"e\"\r\nabc\r\n0A ; x ; y = z\r\n0123456789\r\n000;end\r\nT: t\r\n  folded\r\n\r\nNEXT",
       "abc0123456789 +4"},
      {"the last chunk at once", chunked, "0\r\n\r\n", ""},
      {"chunks cut short", chunked, "3\r\nabc\r\n", "abc<partial message>"},
      {"trailers cut short", chunked, "0\r\nT: t\r\n", "<partial message>"},
      {"a size that is not hex", chunked, "x\r\n", "<bad chunk>"},
      {"a size past 64 bits", chunked, "10000000000000000\r\n", "<bad chunk>"},
      {"data longer than its size", chunked, "3\r\nabcd\r\n0\r\n\r\n", "abc<bad chunk>"},
      {"a CR alone in a size line", chunked, "3\rx\r\n", "<bad line ending>"},
      {"an empty extension", chunked, "3;\r\nabc\r\n", "<bad chunk extension>"},
      {"a blank before the line end", chunked, "3 \r\nabc\r\n", "<bad chunk extension>"},
      {"an extension without its value", chunked, "3;a=\r\nabc\r\n", "<bad chunk extension>"},
      {"an extension name and a word", chunked, "3;a b\r\nabc\r\n", "<bad chunk extension>"},
      {"a quoted value that runs past its line", chunked, "3;a=\"x\r\nabc\"\r\n0\r\n\r\n", "<bad chunk extension>"},
      {"an escape of the line end", chunked, "3;a=\"x\\\r\nabc\"\r\n0\r\n\r\n", "<bad chunk extension>"},
      {"the last chunk's extension is checked with its trailers", chunked, "0;\r\n", "<partial message>"},
      {"... and then refused", chunked, "0;\r\n\r\n", "<bad chunk extension>"},
      {"a bad trailer", chunked, "0\r\nT t\r\n\r\n", "<bad field>"},
      {"a length in the trailer", chunked, "0\r\nContent-Length: 1\r\n\r\n", "<bad Content-Length>"},
      {"a coding in the trailer", chunked, "0\r\nTransfer-Encoding: x\r\n\r\n", "<bad Transfer-Encoding>"},
      {"chunks within the limit", chunked, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", 5},
      {"chunks past the limit fail at the header", chunked, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       "abc<body limit exceeded>", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small pieces stop inside size lines, line ends and trailers; small rooms make one chunk take
    // several steps. The outcome has to be the same for all twelve pairs.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.input.size() + 1}) {
      for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        ASSERT_EQ(body_outcome(c.framing, c.input, piece, room, c.limit), c.outcome) << piece << " " << room;
      }
    }
  }
}

TEST(HttpBodyDecoder, PassthroughIsPayloadOnly) {
  BodyDecoder sized({BodyFraming::Kind::Length, 10}, {});
  // Asking does not use up anything: after the answer of 4, the next call still finds all 10 bytes
  // of the body ahead.
  EXPECT_EQ(sized.passthrough(4), 4u);
  EXPECT_EQ(sized.passthrough(64), 10u);
  HeadFacts facts;
  facts.chunked = true;
  BodyDecoder chunks({BodyFraming::Kind::Chunked}, facts);
  EXPECT_EQ(chunks.passthrough(64), 0u) << "the size line first";
  // The size "a" is 10. The step uses the three bytes of the size line and two of payload, five in
  // all, which leaves 10 - 2 = 8 to pass through.
  const auto step = chunks.step("a\r\nab", 2);
  EXPECT_EQ(step.used, 5u);
  EXPECT_EQ(chunks.passthrough(64), 8u) << "the rest of the chunk";
  // Without a length there is no end to stop at, so the whole amount asked for is payload.
  EXPECT_EQ(BodyDecoder({BodyFraming::Kind::UntilClose}, {}).passthrough(64), 64u);
}

TEST(HttpFraming, WhichAnswersHaveABody) {
  HeadFacts sized, chunked, none, empty;
  sized.content_length = 5;
  chunked.chunked = true;
  empty.content_length = 0;
  using K = BodyFraming::Kind;
  EXPECT_EQ(response_body(200, false, sized).kind, K::Length);
  EXPECT_EQ(response_body(200, false, chunked).kind, K::Chunked);
  EXPECT_EQ(response_body(200, false, none).kind, K::UntilClose);
  // A declared length of 0 is no body, so nobody waits for bytes that will not come.
  EXPECT_EQ(response_body(200, false, empty).kind, K::None);
  // These statuses rule out a body even when the head declares a length of 5; taking that length
  // at its word would swallow the start of the next answer.
  for (const std::uint16_t status : {100, 101, 199, 204, 304})
    EXPECT_EQ(response_body(status, false, sized).kind, K::None);
  EXPECT_EQ(response_body(200, true, chunked).kind, K::None);
  // With neither length nor coding an answer runs until close, but a request has no body: its
  // sender has to keep the connection open for the answer.
  EXPECT_EQ(request_body(none).kind, K::None);
  EXPECT_EQ(request_body(chunked).kind, K::Chunked);
  // The number is the minor version: 1 stays open unless told to close, 0 closes unless told to
  // keep alive.
  EXPECT_TRUE(keeps_alive(1, none));
  EXPECT_FALSE(keeps_alive(0, none));
  HeadFacts close, keep;
  close.close = true;
  keep.keep_alive = true;
  EXPECT_FALSE(keeps_alive(1, close));
  EXPECT_TRUE(keeps_alive(0, keep));
}

TEST(HttpHeaderList, RepeatsComeTogether) {
  // Groups stand in the order their names first appear, and the fields inside one keep their order
  // and spelling. A stable order matters because the sequence of repeated fields can carry
  // meaning.
  HeaderList h{{"A", "1"}, {"B", "1"}, {"a", "2"}, {"C", "1"}, {"b", "2"}, {"A", "3"}};
  group_repeats(h);
  EXPECT_EQ(h, (HeaderList{{"A", "1"}, {"a", "2"}, {"A", "3"}, {"B", "1"}, {"b", "2"}, {"C", "1"}}));
}

}  // namespace
}  // namespace vexa::proto::http1
