// The XHTTP double against requests curl makes by hand (cleartext HTTP/2),
// an echo behind it: the three modes, a download on a listener of its own,
// and the status options.
#include "support/xhttp_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/loopback_server.hpp"
#include "support/tls_certs.hpp"

namespace vexa::testing {
namespace {

constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class XhttpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = find_program("curl");
    if (!curl_) GTEST_SKIP() << "no curl";
  }
  std::unique_ptr<XhttpBridge> start(XhttpBridgeOptions o) {
    o.target_port = echo_.port();
    return XhttpBridge::start(o);
  }
  std::string url(const XhttpBridge& b, int listener, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(b.port(listener)) + path;
  }
  // The status, and the body in `body` when asked.
  std::string post(const std::string& u, const std::string& data, std::string* body = nullptr) {
    const CommandResult r = run_command({*curl_, "-s", "--http2-prior-knowledge", "-X", "POST", "--data-binary", data,
                                         "-o", dir_.file("post"), "-w", "%{http_code}", u});
    if (body) *body = read_file(dir_.file("post"));
    return r.out;
  }
  // A download GET running beside the test, its body into a file.
  std::unique_ptr<ChildProcess> download(const std::string& u) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{*curl_, "-s", "-N", "--http2-prior-knowledge", "-o", dir_.file("down"), u});
  }
  std::string downloaded() const {
    return std::filesystem::exists(dir_.file("down")) ? read_file(dir_.file("down")) : std::string();
  }

  Server echo_{echo_bytes};
  TempDir dir_;
  std::optional<std::string> curl_;
};

TEST_F(XhttpBridgeTest, StreamOneRelaysInOnePost) {
  auto bridge = start({});
  if (!bridge) GTEST_SKIP() << "python3-h2 not available";
  std::string body;
  EXPECT_EQ(post(url(*bridge, 0, "/x/"), "hello", &body), "200");
  EXPECT_EQ(body, "hello");
  const auto heads = bridge->streams();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "POST");
  EXPECT_EQ(heads[0].path, "/x/");
  EXPECT_EQ(heads[0].connection, 1);
  EXPECT_EQ(bridge->connections(), 1u);
}

TEST_F(XhttpBridgeTest, StreamUpPairsTheDownloadWithItsUpload) {
  auto bridge = start({});
  if (!bridge) GTEST_SKIP() << "python3-h2 not available";
  const std::string path = std::string("/x/") + kSession;
  auto get = download(url(*bridge, 0, path));
  ASSERT_TRUE(eventually([&] { return bridge->streams().size() == 1; }));
  EXPECT_EQ(post(url(*bridge, 0, path), "up"), "200");
  // The upload's end reaches the echo, whose end ends the download.
  EXPECT_TRUE(get->wait(std::chrono::seconds(20)).has_value());
  EXPECT_EQ(downloaded(), "up");
  EXPECT_EQ(bridge->connections(), 2u);
}

TEST_F(XhttpBridgeTest, PacketUpOrdersPiecesAndTakesTheDownloadElsewhere) {
  auto bridge = start({.listeners = 2});
  if (!bridge) GTEST_SKIP() << "python3-h2 not available";
  const std::string path = std::string("/x/") + kSession;
  auto get = download(url(*bridge, 1, path));
  ASSERT_TRUE(eventually([&] { return bridge->streams().size() == 1; }));
  EXPECT_EQ(post(url(*bridge, 0, path + "/1"), "B"), "200");
  EXPECT_EQ(post(url(*bridge, 0, path + "/0"), "A"), "200");
  EXPECT_TRUE(eventually([&] { return downloaded() == "AB"; }));
  get->stop();
  EXPECT_EQ(bridge->connections(0), 2u);
  EXPECT_EQ(bridge->connections(1), 1u);
  const auto heads = bridge->streams();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].listener, 1);
  EXPECT_EQ(heads[0].method, "GET");
  EXPECT_EQ(heads[2].path, path + "/0");
}

TEST_F(XhttpBridgeTest, SpeaksTlsWhenGivenACertificate) {
  auto certs = TestCerts::make();
  if (!certs) GTEST_SKIP() << "no openssl";
  auto bridge = start({.cert_file = certs->cert(), .key_file = certs->key()});
  if (!bridge) GTEST_SKIP() << "python3-h2 not available";
  const CommandResult r =
      run_command({*curl_, "-s", "--http2", "--cacert", certs->ca(), "-X", "POST", "--data-binary", "hello", "-w",
                   " %{http_code} %{http_version}", "https://127.0.0.1:" + std::to_string(bridge->port()) + "/x/"});
  EXPECT_EQ(r.out, "hello 200 2");
}

TEST_F(XhttpBridgeTest, StatusOptionsAnswerAtOnce) {
  auto bridge = start({.stream_one_status = 404, .download_status = 204, .upload_status = 403});
  if (!bridge) GTEST_SKIP() << "python3-h2 not available";
  EXPECT_EQ(post(url(*bridge, 0, "/x/"), "hello"), "404");
  EXPECT_EQ(post(url(*bridge, 0, std::string("/x/") + kSession), "up"), "403");
  const CommandResult get = run_command({*curl_, "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                                         "%{http_code}", url(*bridge, 0, std::string("/x/") + kSession)});
  EXPECT_EQ(get.out, "204");
}

}  // namespace
}  // namespace vexa::testing
