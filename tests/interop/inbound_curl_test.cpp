// Debian curl through the HTTP, SOCKS and mixed listeners to a Debian nginx
// on 127.0.0.1: every proxy form gets the bytes a direct fetch gets.
#include <gtest/gtest.h>

#include <filesystem>

#include "inbound/inbound_fixture.hpp"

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
      {"-x", "http://127.0.0.1:" + http},
      {"-p", "-x", "http://127.0.0.1:" + http},
      {"-x", "http://127.0.0.1:" + mixed},
      {"-p", "-x", "http://127.0.0.1:" + mixed},
      {"--socks4", "127.0.0.1:" + socks},
      {"--socks4a", "127.0.0.1:" + socks},
      {"--socks5", "127.0.0.1:" + socks},
      {"--socks5-hostname", "127.0.0.1:" + socks},
      {"--socks5-hostname", "127.0.0.1:" + mixed},
      {"--socks4a", "127.0.0.1:" + mixed},
  };
  for (auto args : forms) {
    args.push_back(file_url);
    const auto got = curl(args);
    EXPECT_EQ(got.status, 0) << args[args.size() - 2] << " " << got.err;
    EXPECT_EQ(got.out == direct, true) << args[args.size() - 2];
  }
}

TEST_F(CurlTest, CredentialsOnEveryKind) {
  const std::vector<AuthUser> users{{"u", "p"}, {"bob", ""}};
  const auto http = std::to_string(start(with_users(kind(ServerKind::Http), users)));
  const auto socks = std::to_string(start(with_users(kind(ServerKind::Socks), users)));
  const auto mixed = std::to_string(start(with_users(kind(ServerKind::Mixed), users)));
  for (const auto& proxy : {"http://u:p@127.0.0.1:" + http, "socks5h://u:p@127.0.0.1:" + socks,
                            "socks5h://u:p@127.0.0.1:" + mixed, "socks4a://bob@127.0.0.1:" + socks,
                            "socks4a://bob@127.0.0.1:" + mixed}) {
    const auto got = curl({"-x", proxy, file_url});
    EXPECT_EQ(got.out == direct, true) << proxy << " " << got.err;
  }
  EXPECT_NE(curl({"-x", "socks5h://u:bad@127.0.0.1:" + socks, file_url}).status, 0);
  EXPECT_NE(curl({"-f", "-x", "http://127.0.0.1:" + http, file_url}).status, 0);
}

TEST_F(CurlTest, LanDisallowedClosesWithNothing) {
  set_lan_disallowed_ips(*parse_prefix_list({"127.0.0.0/8"}));
  const auto mixed = std::to_string(start(kind(ServerKind::Mixed)));
  const auto got = curl({"-x", "http://127.0.0.1:" + mixed, file_url});
  EXPECT_NE(got.status, 0);
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace vexa::inbound::test
