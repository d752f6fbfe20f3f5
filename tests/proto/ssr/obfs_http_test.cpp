// The http_simple/http_post first flight as byte tables under scripted
// draws, the host choice, and the answer-head skipper fed in pieces.
#include "proto/ssr/obfs_http.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vexa::proto::ssr {
namespace {

// The leading CRLF ends the User-Agent line these lines are joined to. No blank line closes them,
// because a post still puts its Content-Type line between them and the trailer.
constexpr std::string_view kBrowserLines =
    "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
// The second CRLF at the end is the blank line that closes the head, so this has to come last.
constexpr std::string_view kTrailer = "DNT: 1\r\nConnection: keep-alive\r\n\r\n";

// Answers each draw from a script and records the bounds asked for.
struct ScriptedDraw {
  std::vector<std::size_t> answers;
  std::vector<std::size_t> bounds = {};
  std::size_t next = 0;
  Draw draw() {
    // The returned function holds a pointer to this object, so the ScriptedDraw has to outlive it
    // and stay where it is.
    return [this](std::size_t n) {
      bounds.push_back(n);
      // Past the end of the script each draw answers 0, so a test need only list the draws it
      // cares about. The modulo below keeps a scripted answer within the bound, which must not be
      // 0.
      const std::size_t a = next < answers.size() ? answers[next] : 0;
      ++next;
      return a % n;
    };
  }
};

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

ObfsBase base_of(std::string host, std::uint16_t port, std::string param = "", std::size_t iv = 16) {
  return {.host = std::move(host), .port = port, .key = {}, .iv_size = iv, .param = std::move(param)};
}

TEST(SsrHttpRequest, FirstFlightsAsTheyGoOut) {
  const std::string ua5(kUserAgents[5]);
  struct Case {
    std::string name;
    ObfsBase base;
    bool post;
    std::string first;
    std::vector<std::size_t> answers;
    std::string expected;
    // Compared in full, so an extra, absent or reordered draw fails the case even when the text
    // comes out right.
    std::vector<std::size_t> bounds;
  };
  // The cases also fix the Host line: port 80 is left out, any other port is written. A # in the
  // param splits the hosts from the header lines, where a real newline and a backslash followed by
  // n both become CRLF. Those lines replace the user agent, browser lines and boundary, so nothing
  // is drawn for them, even for a post.
  const Case cases[] = {
      {"empty write, simple",
       base_of("h", 8080),
       false,
       "",
       {5},
       "GET / HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: " + ua5 + std::string(kBrowserLines) + std::string(kTrailer),
       {250}},
      {"post on port 80, bytes escaped", base_of("h", 80), true, "\x01\xab\xff",
       [] {
         std::vector<std::size_t> a = {5};
         // Each answer is 62 too high and the modulo takes it back to i, so the boundary is the
         // first 32 characters of the alphabet used: 62 gives A, 88 gives a, 93 gives f.
         for (std::size_t i = 0; i < 32; ++i) a.push_back(i + 62);
         return a;
       }(),
       "POST /%01%ab%ff HTTP/1.1\r\nHost: h\r\nUser-Agent: " + ua5 + std::string(kBrowserLines) +
           "Content-Type: multipart/form-data; boundary=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\r\n" + std::string(kTrailer),
       [] {
         // One draw picks the user agent, then 32 draws with bound 62 pick the boundary's
         // characters, in that order.
         std::vector<std::size_t> b = {250};
         b.insert(b.end(), 32, 62);
         return b;
       }()},
      {"param lines replace the browser's",
       base_of("h", 8080, "p#A: b\nC: d"),
       false,
       "",
       {},
       "GET / HTTP/1.1\r\nHost: p:8080\r\nA: b\r\nC: d\r\n\r\n",
       {}},
      {"param with backslash n",
       base_of("h", 8080, "p#A: b\\nC: d"),
       true,
       "",
       {},
       "POST / HTTP/1.1\r\nHost: p:8080\r\nA: b\r\nC: d\r\n\r\n",
       {}},
      {"param without #: hosts only",
       base_of("h", 80, "x,y"),
       false,
       "",
       {1, 0},
       "GET / HTTP/1.1\r\nHost: y\r\nUser-Agent: " + std::string(kUserAgents[0]) + std::string(kBrowserLines) +
           std::string(kTrailer),
       {2, 250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDraw d{c.answers};
    const base::Bytes first(c.first.begin(), c.first.end());
    EXPECT_EQ(text(http_request(c.base, c.post, first, d.draw())), c.expected);
    EXPECT_EQ(d.bounds, c.bounds);
  }
}

TEST(SsrHttpRequest, HeadPartLengthAndTheRestBehindTheHead) {
  struct Case {
    std::size_t len;
    std::size_t answer;
    std::size_t in_path;
  };
  // iv 16: the head part is 46 to 110 bytes; 110 bytes are never split.
  const Case cases[] = {{110, 0, 110}, {111, 0, 46}, {111, 64, 110}, {500, 7, 53}};
  // The answer is added to the minimum of 46: 0 gives 46, 7 gives 53 and 64 gives 110. An answer
  // of 64 survives the modulo only if the bound is above 64, so the upper end is really reached.
  // 111 is the shortest input that is split.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    base::Bytes first(c.len);
    // Counting bytes make a shifted split visible in the comparison of the rest; they wrap after
    // 255 in the 500-byte case.
    for (std::size_t i = 0; i < c.len; ++i) first[i] = static_cast<std::uint8_t>(i);
    ScriptedDraw d{{c.answer, 0}};
    const std::string out = text(http_request(base_of("h", 80, "h#X: y"), false, first, d.draw()));
    const std::size_t path_end = out.find(" HTTP/1.1\r\n");
    ASSERT_NE(path_end, std::string::npos);
    // Each byte in the path is written as a percent sign and two hex digits, so 46 bytes take 138
    // characters.
    EXPECT_EQ(path_end - std::string_view("GET /").size(), 3 * c.in_path);
    // The first blank line is surely the head's end: the input bytes before it are escaped, and
    // the raw ones come only after it.
    const std::size_t head_end = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(out.substr(head_end), std::string(first.begin() + static_cast<std::ptrdiff_t>(c.in_path), first.end()));
    // The length of the head part is the only draw here, since the param names a single host and
    // brings its own header lines.
    EXPECT_EQ(d.bounds.size(), c.len > 110 ? 1u : 0u);
  }
}

TEST(SsrHttpRequest, HostPiecesKeptAsTheyStand) {
  struct Case {
    std::string_view hosts;
    std::size_t answer;
    std::string_view picked;
  };
  // Pieces are neither trimmed nor dropped when empty: "a,,c" counts as three, so answer 1 picks
  // the empty one and answer 2 picks c.
  const Case cases[] = {{"a,b", 0, "a"}, {"a,b", 1, "b"},  {",x", 0, ""}, {"a, b", 1, " b"},
                        {"a,,c", 1, ""}, {"a,,c", 2, "c"}, {"", 0, ""}};
  for (const Case& c : cases) {
    ScriptedDraw d{{c.answer}};
    EXPECT_EQ(pick_host(c.hosts, d.draw()), c.picked) << c.hosts << " " << c.answer;
  }
  // A single host is taken without a draw, which is why the requests above with one host record no
  // bound for it.
  ScriptedDraw none{{}};
  EXPECT_EQ(pick_host("only", none.draw()), "only");
  EXPECT_TRUE(none.bounds.empty());
}

TEST(SsrHttpRequest, UserAgentsAreDistinctBrowserTexts) {
  EXPECT_EQ(kUserAgents[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(kUserAgents[2],
            "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/69.0.3497.100 Mobile Safari/537.36");
  EXPECT_EQ(kUserAgents[138],
            "Mozilla/5.0 (Unknown; Linux) AppleWebKit/538.1 (KHTML, like Gecko) Chrome/v1.0.0 Safari/538.1");
  // The set drops duplicates, so its size equals the count only if all the texts differ.
  const std::set<std::string_view> distinct(kUserAgents.begin(), kUserAgents.end());
  EXPECT_EQ(distinct.size(), kUserAgentCount);
  for (std::string_view ua : kUserAgents) {
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (")) << ua;
    // A CR or LF inside a user agent would end its header line early and change the rest of the
    // request.
    EXPECT_EQ(ua.find_first_of("\r\n"), std::string_view::npos) << ua;
  }
}

// Where the bytes behind the head begin, the input fed in pieces cut at
// `cuts`; none when the head is refused or still incomplete.
struct Skipped {
  ResponseHeadSkipper::Step step;
  // Meaningful only when step is Done.
  std::size_t body_at;  // in the whole input
};

Skipped skip_in_pieces(std::string_view in, std::vector<std::size_t> cuts) {
  ResponseHeadSkipper s;
  // The input's end closes the last piece. The cuts have to be in ascending order and within the
  // input, because each piece starts where the one before it ended.
  cuts.push_back(in.size());
  std::size_t begin = 0;
  for (std::size_t end : cuts) {
    const auto piece = in.substr(begin, end - begin);
    const auto fed = s.feed(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    // The skipper counts body_at from the start of the piece just fed, so the piece's own offset
    // is added. In the 25-byte head used below, a cut at 24 gives 24 + 1 = 25.
    if (fed.step != ResponseHeadSkipper::Step::NeedMore) return {fed.step, begin + fed.body_at};
    begin = end;
  }
  return {ResponseHeadSkipper::Step::NeedMore, 0};
}

TEST(SsrHttpHeadSkipper, FindsTheFirstBlankLineAcrossEveryCut) {
  // The payload holds a blank line of its own, so a skipper that went on to a later one would
  // report the wrong place.
  const std::string answer = "HTTP/1.1 200 OK\r\nA: b\r\n\r\npayload\r\n\r\nmore";
  const std::size_t body = answer.find("payload");
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    const Skipped s = skip_in_pieces(answer, {cut});
    EXPECT_EQ(s.step, ResponseHeadSkipper::Step::Done) << cut;
    EXPECT_EQ(s.body_at, body) << cut;
  }
  // Both cuts lie before the body, so the blank line gets spread over up to three pieces. Equal
  // cuts feed an empty piece in between, which must not disturb the match.
  for (std::size_t a = 1; a < body; ++a)
    for (std::size_t b = a; b < body; ++b) EXPECT_EQ(skip_in_pieces(answer, {a, b}).body_at, body) << a << "," << b;
}

TEST(SsrHttpHeadSkipper, HostileHeads) {
  using Step = ResponseHeadSkipper::Step;
  // The four closing bytes count towards the limit, so this head is exactly kHeadLimit long and
  // one more byte in front makes it too long.
  const std::string limit = std::string(ResponseHeadSkipper::kHeadLimit - 4, 'x') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string in;
    Step step;
    std::size_t body_at;
  };
  // The two CR cases check the fallback after a partial match: in CR LF CR CR LF CR LF the second
  // CR in a row starts a new match, so the body begins at 7 and the blank line is not missed.
  const Case cases[] = {
      {"nothing", "", Step::NeedMore, 0},
      {"no blank line", "HTTP/1.1 200 OK\r\n", Step::NeedMore, 0},
      {"lone line feeds", "x\n\n\n\n", Step::NeedMore, 0},
      {"CR before the end", "\r\r\n\r\n!", Step::Done, 5},
      {"CR CR LF", "\r\n\r\r\n\r\n!", Step::Done, 7},
      {"bare end", "\r\n\r\n", Step::Done, 4},
      {"not HTTP at all", std::string("\x00\xff\r\n\r\nz", 7), Step::Done, 6},
      {"head exactly at the limit", limit + "z", Step::Done, ResponseHeadSkipper::kHeadLimit},
      {"one byte over", "y" + limit, Step::TooLong, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Skipped s = skip_in_pieces(c.in, {});
    EXPECT_EQ(s.step, c.step);
    if (c.step == Step::Done) {
      EXPECT_EQ(s.body_at, c.body_at);
    }
  }
  // Refused, it stays refused.
  ResponseHeadSkipper s;
  const std::string over(ResponseHeadSkipper::kHeadLimit + 1, 'x');
  EXPECT_EQ(s.feed(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(over.data()), over.size())).step,
            Step::TooLong);
  const std::uint8_t end[] = {'\r', '\n', '\r', '\n'};
  // A complete blank line would end the head on a fresh skipper; here it must not undo the
  // refusal.
  EXPECT_EQ(s.feed(end).step, Step::TooLong);
}

}  // namespace
}  // namespace vexa::proto::ssr
