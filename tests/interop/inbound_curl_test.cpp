// Debian curl through the HTTP, SOCKS and mixed listeners to a Debian nginx
// on 127.0.0.1: every proxy form gets the bytes a direct fetch gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "inbound/inbound_fixture.hpp"
#include "rules/domain.hpp"

namespace vexa::inbound::test {
namespace {

class CurlTest : public InboundTest {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
    nginx = testing::NginxPeer::start();
    if (!nginx) GTEST_SKIP() << "nginx did not start";
    std::string body;
    for (int i = 0; i < 20000; ++i) body += std::to_string(i) + "\n";
    file_url = nginx->serve_file("data.txt", body);
    direct = curl({file_url}).out;
    ASSERT_TRUE(direct == body) << "direct fetch: " << direct.substr(0, 200);
  }

  std::unique_ptr<testing::NginxPeer> nginx;
  std::string file_url;
  std::string direct;
};

TEST_F(CurlTest, EveryProxyFormFetchesTheSameBytes) {
  const auto http = std::to_string(start(kind(ServerKind::Http)));
  const auto socks = std::to_string(start(kind(ServerKind::Socks)));
  const auto mixed = std::to_string(start(kind(ServerKind::Mixed)));
  const std::vector<std::vector<std::string>> forms = {
      {"-x", "http://127.0.0.1:" + http},          {"-p", "-x", "http://127.0.0.1:" + http},
      {"-x", "http://127.0.0.1:" + mixed},         {"-p", "-x", "http://127.0.0.1:" + mixed},
      {"--socks4", "127.0.0.1:" + socks},          {"--socks4a", "127.0.0.1:" + socks},
      {"--socks5", "127.0.0.1:" + socks},          {"--socks5-hostname", "127.0.0.1:" + socks},
      {"--socks5-hostname", "127.0.0.1:" + mixed}, {"--socks4a", "127.0.0.1:" + mixed},
  };
  for (auto args : forms) {
    args.push_back(file_url);
    const auto got = curl(args);
    EXPECT_EQ(got.status, 0) << args[args.size() - 2] << " " << got.err;
    EXPECT_EQ(got.out == direct, true) << args[args.size() - 2];
  }
}

TEST_F(CurlTest, CredentialsOnEveryKind) {
  const std::vector<access::AuthUser> users{{"u", "p"}, {"bob", ""}};
  const auto http = std::to_string(start(with_users(kind(ServerKind::Http), users)));
  const auto socks = std::to_string(start(with_users(kind(ServerKind::Socks), users)));
  const auto mixed = std::to_string(start(with_users(kind(ServerKind::Mixed), users)));
  for (const auto& proxy :
       {"http://u:p@127.0.0.1:" + http, "socks5h://u:p@127.0.0.1:" + socks, "socks5h://u:p@127.0.0.1:" + mixed,
        "socks4a://bob@127.0.0.1:" + socks, "socks4a://bob@127.0.0.1:" + mixed}) {
    const auto got = curl({"-x", proxy, file_url});
    EXPECT_EQ(got.out == direct, true) << proxy << " " << got.err;
  }
  EXPECT_NE(curl({"-x", "socks5h://u:bad@127.0.0.1:" + socks, file_url}).status, 0);
  EXPECT_NE(curl({"-f", "-x", "http://127.0.0.1:" + http, file_url}).status, 0);
}

TEST_F(CurlTest, LanDisallowedClosesWithNothing) {
  access::set_lan_disallowed_ips(*access::parse_prefix_list({"127.0.0.0/8"}));
  const auto mixed = std::to_string(start(kind(ServerKind::Mixed)));
  const auto got = curl({"-x", "http://127.0.0.1:" + mixed, file_url});
  EXPECT_NE(got.status, 0);
  EXPECT_EQ(got.out, "");
}

// A REJECTed plain-http URL gets its 502 at once, and curl sends the next
// request over the same connection (a connect count of 0), where it is
// served.
TEST_F(CurlTest, RejectedUrlAnswersAndTheConnectionGoesOn) {
  const auto http = std::to_string(start(
      kind(ServerKind::Http), make_engine({rule_list(std::make_unique<rules::DomainRule>("rejected.test", "REJECT"),
                                                     std::make_unique<rules::MatchRule>("DIRECT"))})));
  const auto began = SteadyClock::now();
  const auto got = curl({"-x", "http://127.0.0.1:" + http, "-o", "/dev/null", "-o", "/dev/null", "-w",
                         "%{http_code} %{num_connects}\n", "http://rejected.test/a.png", file_url});
  // Generous for an emulated daemon; a 502 that leaves curl waiting for
  // the end of its body takes curl's whole 15 s limit.
  EXPECT_LT(SteadyClock::now() - began, 10s);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "502 1\n200 0\n");
}

// curl -I twice: the answer to HEAD has no body, and the second request on
// the connection is served.
TEST_F(CurlTest, HeadTwiceOnOneConnection) {
  const auto http = std::to_string(start(kind(ServerKind::Http)));
  const auto got =
      curl({"-I", "-x", "http://127.0.0.1:" + http, "-w", "%{http_code} %{num_connects}\n", file_url, file_url});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("Content-Length: " + std::to_string(direct.size()) + "\r\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\r\n\r\n200 1\n"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("\r\n\r\n200 0\n")) << got.out;
}

// Origins that are not nginx: a scripted one and Python's http.server.
class CurlOriginTest : public InboundTest {
 protected:
  void SetUp() override {
    if (!curl_path()) GTEST_SKIP() << "curl is not installed";
  }
  testing::TempDir dir;
};

// An upload that waits for 100 Continue: curl sees the interim answer and
// then the final 201, and its body reaches the origin whole.
TEST_F(CurlOriginTest, ContinueThenCreatedBothReachCurl) {
  constexpr std::size_t kBody = 200000;
  Server origin([](int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const auto body = read_n(fd, kBody);
    const std::string text = "got " + std::to_string(body.size());
    write_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  });
  testing::write_file(dir.file("up.bin"), std::string(kBody, 'u'));
  const auto http = std::to_string(start(kind(ServerKind::Http)));
  const auto got = curl({"-x", "http://127.0.0.1:" + http, "-H", "Expect: 100-continue", "--data-binary",
                         "@" + dir.file("up.bin"), "-D", "-", url(origin.port(), "/new")});
  EXPECT_EQ(got.status, 0) << got.err;
  const auto interim = got.out.find("HTTP/1.1 100 Continue\r\n");
  const auto final = got.out.find("HTTP/1.1 201 Created\r\n");
  EXPECT_NE(interim, std::string::npos) << got.out;
  EXPECT_NE(final, std::string::npos) << got.out;
  EXPECT_LT(interim, final) << got.out;
  EXPECT_TRUE(got.out.ends_with("got " + std::to_string(kBody))) << got.out;
}

// Python's http.server serves paths only: a request passed on in the
// absolute form would get its 404.
TEST_F(CurlOriginTest, PythonHttpServerServesTheFile) {
  const auto python = testing::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  testing::write_file(dir.file("hello.txt"), "hello from python\n");
  testing::ChildProcess server(
      {*python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path()},
      dir.file("server.out"), dir.file("server.err"));
  std::uint16_t port = 0;
  const std::regex serving(R"(port (\d+))");
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::smatch m;
        const auto text = testing::read_file(dir.file("server.out"));
        if (!std::regex_search(text, m, serving)) return false;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return true;
      },
      20s))
      << testing::read_file(dir.file("server.err"));
  const auto http = std::to_string(start(kind(ServerKind::Http)));
  const auto got = curl({"-f", "-x", "http://127.0.0.1:" + http, url(port, "/hello.txt")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "hello from python\n");
  server.stop();
}

}  // namespace
}  // namespace vexa::inbound::test
