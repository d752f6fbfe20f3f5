#include "fetch/direct_http_get.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/download_origins.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/refusing_port.hpp"
#include "support/test_runtime.hpp"

namespace vexa::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ScriptedReply;

std::expected<fetch::HttpGetResponse, std::string> get(const std::string& url, fetch::HeaderList headers = {},
                                                       std::uint64_t limit = 0,
                                                       std::chrono::nanoseconds timeout = 20s) {
  return DirectHttpGetClient().get(fetch::HttpGetRequest{limit, url, std::move(headers), timeout});
}

std::string body_text(const fetch::HttpGetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(HttpGet, UserAgentIsTheCallersOrTheDefault) {
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "ok")}; });
  ASSERT_TRUE(get(server.url("/a?x=1")).has_value());
  ASSERT_TRUE(get(server.url("/b"), {{"USER-AGENT", "mine/1"}, {"X-Two", "1"}, {"X-Two", "2"}}).has_value());
  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /a?x=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: pelzan\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("USER-AGENT: mine/1\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[1].find("pelzan"), std::string::npos) << heads[1];
  EXPECT_NE(heads[1].find("X-Two: 1\r\nX-Two: 2\r\n"), std::string::npos) << heads[1];
}

TEST(HttpGet, BodyLimitCutsAndMarksTheCut) {
  const std::string thousand(1000, 'x');
  HttpTestServer server([&](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, thousand)}; });
  struct Case {
    std::uint64_t limit;
    std::size_t size;
    bool cut;
  };
  for (const Case c : {Case{10, 10, true}, Case{0, 1000, false}, Case{1000, 1000, false}, Case{999, 999, true}}) {
    const auto r = get(server.url(), {}, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.size) << c.limit;
    EXPECT_EQ(r->cut, c.cut) << c.limit;
  }
}

// Keeps what it is given; refuses once it holds `refuse_past` bytes.
struct CollectingSink final : fetch::BodySink {
  std::string got;
  std::size_t refuse_past = SIZE_MAX;
  io::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) override {
    got.append(bytes.begin(), bytes.end());
    if (got.size() > refuse_past) co_return std::unexpected(std::string("sink full"));
    co_return std::expected<void, std::string>{};
  }
};

TEST(HttpGet, ASinkTakesTheBodyUpToItsLimitInBothForms) {
  const std::string body(100000, 'x');
  HttpTestServer server([&](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, body)}; });
  testing::TestRuntime t;
  DirectHttpGetClient client;
  const std::string url = server.url();
  struct Case {
    std::uint64_t limit;
    std::size_t refuse_past;
    std::size_t kept;
    bool cut;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, SIZE_MAX, 100000, false, std::nullopt},
      {100000, SIZE_MAX, 100000, false, std::nullopt},
      {99999, SIZE_MAX, 99999, true, std::nullopt},
      {10, SIZE_MAX, 10, true, std::nullopt},
      {0, 50000, 0, false, "sink full"},
  };
  for (const auto& c : cases) {
    for (const bool as_task : {false, true}) {
      SCOPED_TRACE(std::to_string(c.limit) + (as_task ? " as a task" : " blocking"));
      CollectingSink sink;
      sink.refuse_past = c.refuse_past;
      const fetch::HttpGetRequest request{c.limit, url, {}, 20s, &sink};
      const auto r = as_task ? t.run(client.fetch(request)) : client.get(request);
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), *c.error);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->body.empty());
      EXPECT_EQ(sink.got.size(), c.kept);
      EXPECT_EQ(r->cut, c.cut);
    }
  }
}

TEST(HttpGet, TheTaskFormEndsAtItsTimeLimitOrAnAbortAndClosesItsConnection) {
  testing::SilentOrigin origin;
  testing::TestRuntime t;
  auto client = std::make_shared<DirectHttpGetClient>();
  const std::string url = origin.url();
  const auto start = std::chrono::steady_clock::now();
  const auto r = t.run(client->fetch(fetch::HttpGetRequest{0, url, {}, 1s}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "http get: operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_TRUE(testing::eventually([&] { return origin.closed() == 1; }, 10s));

  auto task = t.runtime().spawn([](std::shared_ptr<DirectHttpGetClient> c, std::string u) -> io::Task<void> {
    (void)co_await c->fetch(fetch::HttpGetRequest{0, u, {}, 60s});
  }(client, url));
  ASSERT_TRUE(testing::eventually([&] { return origin.waiting() == 1; }, 10s));
  task.abort();
  ASSERT_TRUE(testing::eventually([&] { return origin.closed() == 2; }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return task.finished(); }, 10s));
}

TEST(HttpGet, AnyStatusIsAResponseWithItsHeaders) {
  HttpTestServer server([](const std::string&) {
    return ScriptedReply{
        HttpTestServer::reply(404, "gone", {"Set-Cookie: a=1", "X-Other: y", "Set-Cookie: b=2", "X-Bad: caf\xe9"})};
  });
  const auto r = get(server.url());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(body_text(*r), "gone");
  std::vector<std::pair<std::string, std::string>> cookies;
  std::size_t first_cookie = 0;
  for (std::size_t i = 0; i < r->headers.size(); ++i)
    if (r->headers[i].first == "set-cookie") {
      if (cookies.empty()) first_cookie = i;
      cookies.push_back(r->headers[i]);
    }
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].second, "a=1");
  EXPECT_EQ(cookies[1].second, "b=2");
  EXPECT_EQ(r->headers[first_cookie + 1].first, "set-cookie");  // next to each other
  const auto bad = std::find_if(r->headers.begin(), r->headers.end(), [](auto& h) { return h.first == "x-bad"; });
  ASSERT_NE(bad, r->headers.end());
  EXPECT_EQ(bad->second, "caf\xEF\xBF\xBD");
}

TEST(HttpGet, RedirectsAreFollowedUpToTen) {
  HttpTestServer server([](const std::string& head) {
    const auto path = head.substr(4, head.find(' ', 4) - 4);
    if (path == "/start") return ScriptedReply{HttpTestServer::reply(302, "", {"Location: dir/next"})};
    if (path == "/dir/next") return ScriptedReply{HttpTestServer::reply(301, "", {"Location: /final"})};
    if (path == "/final") return ScriptedReply{HttpTestServer::reply(200, "arrived")};
    return ScriptedReply{HttpTestServer::reply(307, "", {"Location: /loop"})};
  });
  const auto r = get(server.url("/start"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_text(*r), "arrived");
  const auto loop = get(server.url("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "http get: too many redirects");
  EXPECT_EQ(server.request_count(), 3u + 11u);
}

TEST(HttpGet, FailuresAreTexts) {
  testing::RefusingPort refusing;
  HttpTestServer cut(
      [](const std::string&) { return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"}; });
  HttpTestServer slow([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "late"), 3000ms}; });
  HttpTestServer garbage([](const std::string&) { return ScriptedReply{"not http at all\r\n\r\n"}; });
  struct Case {
    std::string url;
    fetch::HeaderList headers;
    std::string prefix;
  };
  const Case cases[] = {
      {"not a url", {}, "http get: "},
      {"http://", {}, "http get: "},
      {"ftp://127.0.0.1/x", {}, "http get: "},
      {"https://127.0.0.1:1/x", {}, "http get: "},
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", {}, "http get: "},
      {cut.url(), {}, "http body read: "},
      {garbage.url(), {}, "http get: "},
      {cut.url(), {{"Bad Name", "v"}}, "http get: "},
      {cut.url(), {{"X-Split", "a\r\nInjected: 1"}}, "http get: "},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url, c.headers);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.url << ": " << r.error();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto late = get(slow.url(), {}, 0, 500ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "http get: operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

// Each way an answer can be broken fails with its own text, in the head
// ("http get: ") or in its body ("http body read: "); well-framed answers
// in the less common forms come through whole.
TEST(HttpGet, BrokenAnswersFailWithTheirOwnTexts) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string outcome;  // "=" and the body, or the error
  };
  const std::vector<Case> cases = {
      {"chunks with extensions and a trailer",
       chunked + "3;a=b;c=\"d\\\"e\"\r\nabc\r\n4 ; x\r\ndefg\r\n0\r\nT: t\r\n\r\n", "=abcdefg"},
      {"a body to the close", ok + "\r\nto the end", "=to the end"},
      {"no body for 204 whatever its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "="},
      {"nothing", "", "http get: end of stream"},
      {"a head cut short", ok + "Content-Le", "http get: partial message"},
      {"not HTTP", "not http at all\r\n\r\n", "http get: bad version"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "http get: bad version"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "http get: bad status"},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "http get: bad reason"},
      {"space in a name", ok + "Bad Name: v\r\n\r\n", "http get: bad field"},
      {"control byte in a value",
       ok + "X: a\x01"
            "b\r\n\r\n",
       "http get: bad value"},
      {"CR alone in a value", ok + "X: a\rb\r\n\r\n", "http get: bad line ending"},
      {"length not a number", ok + "Content-Length: 5x\r\n\r\n", "http get: bad Content-Length"},
      {"lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "http get: multiple Content-Length"},
      {"chunked then a length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "http get: bad Content-Length"},
      {"a connection list without its comma", ok + "Connection: a b\r\n\r\n", "http get: bad value"},
      {"head past 64 KiB", ok + "X: " + std::string(70000, 'a') + "\r\n\r\n", "http get: header limit exceeded"},
      {"folded value past 4 KiB", ok + "X: a\r\n " + std::string(5000, 'b') + "\r\n\r\n",
       "http get: header limit exceeded"},
      {"body cut short", ok + "Content-Length: 100\r\n\r\nonly part", "http body read: partial message"},
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", "http body read: bad chunk"},
      {"chunk data overrun", chunked + "3\r\nabcd\r\n0\r\n\r\n", "http body read: bad chunk"},
      {"empty chunk extension", chunked + "3;\r\nabc\r\n0\r\n\r\n", "http body read: bad chunk extension"},
      {"CR alone in a chunk line", chunked + "3\rx\r\nabc\r\n0\r\n\r\n", "http body read: bad line ending"},
      {"bad trailer", chunked + "3\r\nabc\r\n0\r\nBad Name: v\r\n\r\n", "http body read: bad field"},
      {"chunks cut short", chunked + "3\r\nabc\r\n", "http body read: partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const std::string&) { return ScriptedReply{c.answer}; });
    const auto r = get(server.url());
    EXPECT_EQ(r ? "=" + body_text(*r) : r.error(), c.outcome);
  }
}

TEST(HttpUrl, PartsAndLocations) {
  const auto u = parse_http_url("HTTP://user:p%40ss@[::1]:8080/a/b?q#frag");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user:p%40ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->ipv6_literal);
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->target, "/a/b?q");
  EXPECT_EQ(parse_http_url("http://Example.COM")->target, "/");
  EXPECT_EQ(parse_http_url("http://example.com")->port, 80);
  EXPECT_FALSE(parse_http_url("http://h:99999/").has_value());
  EXPECT_FALSE(parse_http_url("http://:80/").has_value());
  struct Case {
    const char* location;
    const char* host;
    const char* target;
  };
  for (const Case c : {Case{"c", "::1", "/a/c"}, Case{"/root", "::1", "/root"}, Case{"?z", "::1", "/a/b?z"},
                       Case{"//other:81/x", "other", "/x"}, Case{"http://third/y#f", "third", "/y"}}) {
    const auto next = resolve_location(*u, c.location);
    ASSERT_TRUE(next.has_value()) << c.location;
    EXPECT_EQ(next->host, c.host) << c.location;
    EXPECT_EQ(next->target, c.target) << c.location;
  }
}

TEST(HttpGet, CredentialsStayWithTheirOrigin) {
  HttpTestServer other([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "there")}; });
  HttpTestServer first([&](const std::string&) {
    return ScriptedReply{HttpTestServer::reply(302, "", {"Location: " + other.url("/moved")})};
  });
  const auto r = get("http://u:p@127.0.0.1:" + std::to_string(first.port()) + "/",
                     {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(body_text(*r), "there");
  const auto head = other.requests().at(0);
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Keep: k\r\n"), std::string::npos) << head;
  EXPECT_NE(first.requests().at(0).find("Bearer t"), std::string::npos);
}

TEST(HttpGet, EnvironmentProxiesCarryPlainHttp) {
  HttpTestServer origin([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "origin")}; });
  HttpTestServer proxy([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "via proxy")}; });
  const std::string target = origin.url("/file?x=1");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    const char* body;
  };
  const std::string proxy_url = "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port());
  const Case cases[] = {
      {{{"http_proxy", proxy_url}}, "via proxy"},
      {{{"HTTP_PROXY", proxy_url}}, "via proxy"},
      {{{"ALL_PROXY", proxy_url}}, "via proxy"},
      {{{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, "origin"},
      {{{"http_proxy", proxy_url}, {"NO_PROXY", "example.org, 127.0.0.0/8"}}, "origin"},
      {{{"http_proxy", proxy_url}, {"no_proxy", "*"}}, "origin"},
      {{{"http_proxy", proxy_url}, {"NO_PROXY", "10.0.0.0/8,.example.org"}}, "via proxy"},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "REQUEST_METHOD", "NO_PROXY", "no_proxy"};
  for (const auto& c : cases) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n, v.c_str(), 1);
    const auto r = get(target);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(body_text(*r), c.body) << c.env.front().first << " " << c.env.back().first;
  }
  for (const char* n : names) ::unsetenv(n);
  const auto head = proxy.requests().at(0);
  EXPECT_TRUE(head.starts_with("GET " + target + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos) << head;  // pu:pp
  ::setenv("http_proxy", "socks5://127.0.0.1:1", 1);
  const auto refused = get(target);
  ::unsetenv("http_proxy");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "http get: unsupported proxy scheme: socks5");
}

TEST(HttpGet, UserInfoBecomesBasicAuthorization) {
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "")}; });
  ASSERT_TRUE(get("http://al%69ce:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/").has_value());
  const auto head = server.requests().at(0);
  EXPECT_NE(head.find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos) << head;  // alice:s3cret
  EXPECT_EQ(head.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vexa::fetch
