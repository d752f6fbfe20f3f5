// The gun bridge against hand-made frames: curl posts them over HTTP/2 and
// TLS, an echo stands behind the bridge, and the answer is taken apart
// frame by frame.
#include "support/gun_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"

namespace vexa::testing {
namespace {

// The payloads of a run of gun frames; "<bad>" when it does not parse.
std::string payloads_of(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 7 || body[at + 5] != 0x0A) return "<bad>";
    std::size_t n = 0, i = at + 6;
    for (unsigned shift = 0; i < body.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(body[i++]);
      n |= std::size_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    if (body.size() - i < n) return "<bad>";
    out += body.substr(i, n);
    at = i + n;
  }
  return out;
}

TEST(GunBridgeTest, ForwardsFramePayloadsAndFramesTheAnswer) {
  auto certs = TestCerts::make();
  const auto curl = find_program("curl");
  if (!certs || !curl) GTEST_SKIP() << "no openssl or curl";
  Server echo(echo_bytes);
  auto bridge = GunBridge::start(certs->cert(), certs->key(), echo.port());
  if (!bridge) GTEST_SKIP() << "node not available";
  TempDir dir;
  // 300 bytes in one frame (a two-byte varint), an empty frame, then 3.
  const std::string big(300, 'p');
  const std::string body = std::string("\x00\x00\x00\x01\x2F\x0A\xAC\x02", 8) + big +
                           std::string("\x00\x00\x00\x00\x02\x0A\x00", 7) +
                           std::string("\x00\x00\x00\x00\x05\x0A\x03", 7) + "end";
  std::ofstream(dir.file("body"), std::ios::binary) << body;
  const std::string url = "https://127.0.0.1:" + std::to_string(bridge->port());
  const auto post = [&](const std::string& path) {
    return run_command({*curl, "-s", "--http2", "--cacert", certs->ca(), "-X", "POST", "-H",
                        "content-type: application/grpc", "-H", "user-agent: grpc-go/1.36.0", "--data-binary",
                        "@" + dir.file("body"), "-o", dir.file("out"), "-w", "%{http_code} %{http_version}",
                        url + path});
  };
  const CommandResult ok = post("/GunService/Tun");
  EXPECT_EQ(ok.out, "200 2");
  EXPECT_EQ(payloads_of(read_file(dir.file("out"))), big + "end");
  EXPECT_EQ(post("/other").out, "404 2");

  const auto heads = bridge->streams();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].method, "POST");
  EXPECT_EQ(heads[0].path, "/GunService/Tun");
  EXPECT_EQ(heads[0].authority, "127.0.0.1:" + std::to_string(bridge->port()));
  EXPECT_EQ(heads[0].content_type, "application/grpc");
  EXPECT_EQ(heads[0].user_agent, "grpc-go/1.36.0");
  EXPECT_EQ(bridge->connections(), 2u);
  EXPECT_TRUE(bridge->problems().empty());
}

TEST(GunBridgeTest, ReportsAnOverlongVarint) {
  auto certs = TestCerts::make();
  const auto curl = find_program("curl");
  if (!certs || !curl) GTEST_SKIP() << "no openssl or curl";
  Server sink([](int fd) { read_n(fd, 1); });
  auto bridge = GunBridge::start(certs->cert(), certs->key(), sink.port());
  if (!bridge) GTEST_SKIP() << "node not available";
  TempDir dir;
  std::ofstream(dir.file("body"), std::ios::binary)
      << std::string("\x00\x00\x00\x00\x0B\x0A", 6) + std::string(10, '\xFF') + "x";
  run_command({*curl, "-s", "--http2", "--cacert", certs->ca(), "-X", "POST", "--data-binary", "@" + dir.file("body"),
               "https://127.0.0.1:" + std::to_string(bridge->port()) + "/GunService/Tun"});
  ASSERT_TRUE(eventually([&] { return !bridge->problems().empty(); }));
  EXPECT_EQ(bridge->problems()[0], "gun: invalid frame length");
}

}  // namespace
}  // namespace vexa::testing
