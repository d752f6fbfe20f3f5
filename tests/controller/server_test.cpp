// The server and its layers over real loopback sockets: method x path x
// credentials x origin -> status and headers; bodies; stop; listen errors.
#include <gtest/gtest.h>

#include "controller/auth.hpp"
#include "controller_fixture.hpp"
#include "log/log.hpp"

namespace vexa::controller::test {
namespace {

// Compared as one whole string, so the order of the names and the spacing between them count as
// well.
const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Each row is one request against a single running server. Credentials are judged before the path:
// "/nonexistent" gets 401 without them and 404 with them, so a caller without the secret can't
// find out which paths exist.
TEST_F(ControllerTest, MethodPathCredentialsOrigin) {
  port_ = start();
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
    std::string body;  // checked when non-empty, or when `empty_body`
    bool empty_body = false;
    // Checked only when set, here by the 405 row; a row that leaves it empty says nothing about
    // the header.
    std::string allow = {};
  };
  const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n";
  // The bearer rows pin an exact comparison: a lower-case scheme, a second blank before the secret
  // and a blank after it each give 401. The last of them also needs the server to keep a header
  // value's trailing blank, since trimming it would let that row pass. A token in the query counts
  // for nothing here, as the request asks for no upgrade.
  const std::vector<Case> cases = {
      {"GET", "/", {kAuth}, 200, "{\"hello\":\"pelzan\"}\n"},
      {"GET", "/?x=1", {kAuth}, 200, "{\"hello\":\"pelzan\"}\n"},
      {"GET", "/version", {kAuth}, 200, "{\"nuvo\":true,\"version\":\"1.10.0\"}\n"},
      {"GET", "/version", {}, 401, unauthorized},
      {"GET", "/version", {"authorization: bearer s3cr3t"}, 401, unauthorized},
      {"GET", "/version", {"authorization: Bearer  s3cr3t"}, 401, unauthorized},
      {"GET", "/version", {"authorization: Bearer s3cr3t "}, 401, unauthorized},
      {"GET", "/version", {"authorization: Basic s3cr3t"}, 401, unauthorized},
      {"GET", "/version", {"authorization: Bearers3cr3t"}, 401, unauthorized},
      {"GET", "/version", {"authorization: s3cr3t"}, 401, unauthorized},
      {"GET", "/version?token=s3cr3t", {}, 401, unauthorized},
      {"POST", "/version", {kAuth}, 405, "", true, "GET,HEAD"},
      {"HEAD", "/version", {kAuth}, 200, "", true},
      {"GET", "/nonexistent", {}, 401, unauthorized},
      {"GET", "/nonexistent", {kAuth}, 404, "", true},
      {"GET", "/Version", {kAuth}, 404, "", true},
      {"GET", "/version/", {kAuth}, 404, "", true},
      {"GET", "/group/G/", {kAuth}, 404, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + (c.headers.empty() ? "" : c.headers[0]));
    const auto r = request(port_, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.body.empty() || c.empty_body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("allow"), c.allow);
    }
    // Holds for every row, refusals included: a browser hides an answer without this header from
    // the page, which then couldn't tell a 401 from a network error.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    // The 404 and 405 rows have empty bodies, so their content type is left open.
    if (c.status == 200 || c.status == 401) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
  // HEAD answers the GET headers without the body.
  const auto head = request(port_, "HEAD", "/version", {kAuth});
  // The length of the body a GET would get: 32 characters of JSON and the newline.
  EXPECT_EQ(head.header("content-length"), "33");
}

// Browsers send a preflight without credentials, so it has to be answered ahead of the secret
// check. It's also answered ahead of routing: "/nonexistent" gets the same 200 as a real path.
TEST_F(ControllerTest, PreflightNeedsNoSecret) {
  port_ = start();
  for (const char* target : {"/version", "/nonexistent", "/proxies/G"}) {
    SCOPED_TRACE(target);
    const auto r = request(port_, "OPTIONS", target,
                           {"origin: http://dash.example", "access-control-request-method: PUT",
                            "access-control-request-private-network: true"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE");
    EXPECT_EQ(r.header("access-control-allow-headers"), "content-type,authorization");
    EXPECT_EQ(r.header("access-control-max-age"), "300");
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
    EXPECT_EQ(r.header("vary"), kVary);
  }
  // Without the private-network ask, no private-network answer.
  const auto plain = request(port_, "OPTIONS", "/version", {});
  // nullopt means the header is absent, which differs from one sent with an empty value.
  EXPECT_EQ(plain.header("access-control-allow-private-network"), std::nullopt);
}

TEST_F(ControllerTest, OriginListsEchoOnlyListedOrigins) {
  struct Case {
    std::vector<std::string> origins;
    std::string origin;
    std::optional<std::string> allow;
  };
  // A listed origin is echoed and an unlisted one gets no header, though the request itself still
  // succeeds. A "*" anywhere in the list wins over the named origins, and an empty list acts like
  // "*". The entry with a control byte neither stops the server from starting nor matches the
  // similar origin without that byte.
  const std::vector<Case> cases = {
      {{"http://a.example"}, "http://a.example", "http://a.example"},
      {{"http://a.example"}, "http://b.example", std::nullopt},
      {{"http://a.example", "*"}, "http://b.example", "*"},
      {{"http://bad\x01.example"}, "http://bad.example", std::nullopt},
      {{}, "http://b.example", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Each row starts a server with its own settings in place of the last one; port_ must follow,
    // as the earlier listener is gone.
    port_ = start("s3cr3t", make_cors_settings(c.origins, false));
    const auto r = request(port_, "GET", "/version", {kAuth, "origin: " + c.origin});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow);
    const auto pre = request(port_, "OPTIONS", "/version", {"access-control-request-private-network: true"});
    EXPECT_EQ(pre.header("access-control-allow-private-network"), std::nullopt) << "switched off";
  }
}

TEST_F(ControllerTest, WebSocketTokenOnlyWithUpgrade) {
  port_ = start();
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool passes;
  };
  const std::string ws = "upgrade: websocket";
  // With the exact value "websocket", a non-empty query token decides alone: a bad one fails even
  // beside a good header. An empty or valueless token falls back to the header. Of several tokens
  // the first counts, so "token=s3cr3t&token=bad" passes and the reverse order fails. "WebSocket"
  // in other case isn't taken as an upgrade, so its query token is ignored and only the header can
  // let it through.
  const std::vector<Case> cases = {
      {"/version?token=s3cr3t", {ws}, true},
      {"/version?token=bad", {ws, kAuth}, false},
      {"/version?token=", {ws, kAuth}, true},
      {"/version?token", {ws, kAuth}, true},
      {"/version?a=1&token=s3cr3t&token=bad", {ws}, true},
      {"/version?token=bad&token=s3cr3t", {ws}, false},
      {"/version?token=s3cr3t", {"upgrade: WebSocket"}, false},
      {"/version?token=s3cr3t", {"upgrade: WebSocket", kAuth}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = request(port_, "GET", c.target, c.headers);
    // /version has no stream, so a passing upgrade request gets the plain answer.
    EXPECT_EQ(r.status, c.passes ? 200 : 401);
  }
  // A percent-encoded secret is not the secret.
  Request upgrade;
  // Calls the check directly, because a raw blank in the target would split the request line on a
  // real connection.
  upgrade.headers = {{"upgrade", "websocket"}};
  upgrade.target = "/?token=a%20b";
  EXPECT_FALSE(request_authorized(upgrade, "a b"));
  upgrade.target = "/?token=a b";
  EXPECT_TRUE(request_authorized(upgrade, "a b"));
}

TEST_F(ControllerTest, EmptySecretLetsEveryRequestThroughAndWarnsOnce) {
  // Subscribed before the start, since the lines looked for are logged while the server comes up.
  auto rx = log::log_channel().subscribe();
  port_ = start("");
  EXPECT_EQ(request(port_, "GET", "/version", {}).status, 200);
  // 404 rather than 401 shows that the request got past the secret check to the router.
  EXPECT_EQ(request(port_, "GET", "/nonexistent", {}).status, 404);
  int warnings = 0;
  bool listening = false;
  while (auto d = rx.try_recv()) {
    const auto& m = d->value.message;
    if (m.find("no `secret`") != std::string::npos) {
      ++warnings;
      EXPECT_NE(m.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << m;
    }
    if (m == "RESTful API listening at: 127.0.0.1:" + std::to_string(port_)) listening = true;
    EXPECT_EQ(m.find("s3cr3t"), std::string::npos);
  }
  // Still one after two requests, so the warning belongs to the start and isn't repeated per
  // request.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(listening);
}

TEST_F(ControllerTest, ListenErrorsAreLoggedAndLeaveNoController) {
  struct Case {
    const char* listen;
  };
  // In turn: no host, no port, an octet above 255, and a port above 65535.
  for (const char* listen : {":9090", "127.0.0.1", "999.1.1.1:80", "127.0.0.1:99999"}) {
    SCOPED_TRACE(listen);
    auto rx = log::log_channel().subscribe();
    const auto svc = services();
    // The values go in as parameters because a coroutine's frame keeps its own copies of those,
    // while captures stay in the closure object and the frame only refers to them.
    rt_.run([](std::string l, rt::RuntimeServices svc) -> io::Task<> {
      ControllerSettings s{l, "s3cr3t", {}};
      co_await start_controller(std::move(s), std::make_shared<const RouteContext>(svc));
    }(listen, svc));
    EXPECT_FALSE(controller_address().has_value());
    bool logged = false;
    while (auto d = rx.try_recv())
      if (d->value.message.starts_with("External controller listen error: ")) logged = true;
    EXPECT_TRUE(logged);
  }
  // Empty: nothing at all.
  auto rx = log::log_channel().subscribe();
  const auto svc = services();
  rt_.run([](rt::RuntimeServices svc) -> io::Task<> {
    ControllerSettings s{"", "s3cr3t", {}};
    co_await start_controller(std::move(s), std::make_shared<const RouteContext>(svc));
  }(svc));
  EXPECT_FALSE(controller_address().has_value());
  // The first line of any kind fails this, so an empty address must be skipped silently, not
  // reported as a listen error.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(ControllerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  port_ = start();
  const std::string one = "GET /version HTTP/1.1\r\nhost: x\r\n" + kAuth + "\r\n\r\n";
  // The closing header ends the connection after the third answer; without it the server would
  // keep it open for more requests.
  const std::string last = "GET / HTTP/1.1\r\nhost: x\r\n" + kAuth + "\r\nconnection: close\r\n\r\n";
  const auto raw = exchange_raw(port_, one + one + last);
  std::size_t count = 0;
  // Stepping p past the start of each match keeps find from returning the same one again.
  for (std::size_t p = 0; (p = raw.find("HTTP/1.1 200", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 3u) << raw;
  EXPECT_NE(raw.find("{\"hello\":\"pelzan\"}\n"), std::string::npos);
}

TEST_F(ControllerTest, MalformedAndOversizedHeads) {
  port_ = start();
  // Neither request here carries the secret, yet they get 400 and 431, not 401: a head that can't
  // be parsed or is too large is refused before the layers see it.
  EXPECT_EQ(parse_reply(exchange_raw(port_, "NONSENSE\r\n\r\n")).status, 400);
  const std::string big = "GET / HTTP/1.1\r\nx: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse_reply(exchange_raw(port_, big)).status, 431);
  // The server is still there.
  EXPECT_EQ(get("/version").status, 200);
}

TEST_F(ControllerTest, StartingTwiceLeavesOnlyTheSecond) {
  const auto first = start();
  const auto second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(request(second, "GET", "/version", {kAuth}).status, 200);
  // Status 0 stands for no answer at all, as opposed to a refusal by a live server.
  EXPECT_EQ(request(first, "GET", "/version", {kAuth}).status, 0) << "the first listener is closed";
}

TEST_F(ControllerTest, StopClosesIdleKeepAliveConnections) {
  port_ = start();
  std::string got;
  // Runs on its own thread because the request doesn't ask for a close: the connection stays open
  // after the answer, and this thread must be free to stop the server meanwhile.
  std::thread client([&] { got = exchange_raw(port_, "GET /version HTTP/1.1\r\nhost: x\r\n" + kAuth + "\r\n\r\n"); });
  // Wait for the answer, then stop: the idle connection is closed at once.
  for (int i = 0; i < 200 && !controller_address(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  rt_.run([]() -> io::Task<> { co_await stop_controller(); }());
  // Must come before got is read, as the client thread writes it. The time limit below therefore
  // covers both the stop and the client's return.
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(parse_reply(got).status, 200);
}

}  // namespace
}  // namespace vexa::controller::test
