// The controller over cleartext HTTP/2 with prior knowledge, asked by
// Debian's curl: the same answers as over HTTP/1.1, and the live streams as
// bodies of bare documents.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "controller/connections_json.hpp"
#include "controller/logs_hub.hpp"
#include "controller_fixture.hpp"
#include "log/log.hpp"
#include "support/process.hpp"

namespace vexa::controller::test {
namespace {

using namespace std::chrono_literals;

// The answer as curl -i printed it, with the headers sorted and without
// those by which an HTTP/1.1 connection speaks of itself.
Reply parse_curl(const std::string& out) {
  Reply r = parse_reply(out);
  std::erase_if(r.headers, [](const auto& h) { return h.first == "connection" || h.first == "keep-alive"; });
  std::sort(r.headers.begin(), r.headers.end());
  return r;
}

class H2cTest : public ConfiguredTest {
 protected:
  void SetUp() override {
    if (!testing::find_program("curl")) GTEST_SKIP() << "curl is not installed";
    apply("proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
          "rules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,G\n");
    port_ = start();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Reply curl(bool h2, const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> argv = {*testing::find_program("curl"), "-s", "-i", "--max-time", "10"};
    argv.push_back(h2 ? "--http2-prior-knowledge" : "--http1.1");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    return parse_curl(testing::run_command(argv).out);
  }
};

TEST_F(H2cTest, SameAnswersAsHttp1) {
  testing::TempDir dir;
  std::ofstream(dir.file("big")) << std::string(2'097'153, ' ');
  const std::string auth = "Authorization: Bearer s3cr3t";
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;  // checked when not "*"
  };
  const std::vector<Case> cases = {
      {"/", {"-H", auth}, 200, "{\"hello\":\"pelzan\"}\n"},
      {"/version", {}, 401, "{\"message\":\"Unauthorized\"}\n"},
      {"/version", {"-H", auth, "-H", "Origin: http://a.test"}, 200, "{\"nuvo\":true,\"version\":\"1.10.0\"}\n"},
      {"/version", {"-H", auth, "-I"}, 200, ""},
      {"/version", {"-H", auth, "-X", "POST"}, 405, ""},
      {"/group/G/", {"-H", auth}, 404, ""},
      {"/proxies", {"-X", "OPTIONS", "-H", "Access-Control-Request-Private-Network: true"}, 200, ""},
      {"/proxies/G", {"-H", auth}, 200, "*"},
      {"/proxies/G", {"-H", auth, "-X", "PUT", "--data", R"({"name":"DIRECT"})"}, 204, ""},
      {"/proxies/G", {"-H", auth, "-X", "PUT", "--data", R"({"name":"nope"})"}, 400, "*"},
      {"/configs", {"-H", auth, "-X", "PATCH", "--data", "{bad"}, 400, "{\"message\":\"Body invalid\"}\n"},
      {"/configs", {"-H", auth, "-X", "PUT", "--data-binary", "@" + dir.file("big")}, 413, "*"},
      {"/connections", {"-H", auth}, 200, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args.back()));
    const auto h1 = curl(false, c.args, c.path);
    const auto h2 = curl(true, c.args, c.path);
    EXPECT_EQ(h1.protocol, "HTTP/1.1");
    EXPECT_EQ(h2.protocol, "HTTP/2");
    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(h2.headers, h1.headers);
    if (c.body != "*") {
      EXPECT_EQ(h2.body, c.body);
    }
    // A connections snapshot's figures may move between the two asks.
    if (c.path != "/connections") {
      EXPECT_EQ(h2.body, h1.body);
    }
  }
}

// A document of many parts: the same bytes in one body as over HTTP/1.1,
// and its length for HEAD.
TEST_F(H2cTest, LargeConnectionsDocumentIsOneBody) {
  IdleConnections idle(2500);
  const std::string want = connections_json(*statistic::TrackerManager::global());
  const std::string auth = "Authorization: Bearer s3cr3t";
  for (const bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    const auto got = curl(h2, {"-H", auth}, "/connections");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(got.body, want);
    const auto head = curl(h2, {"-H", auth, "-I"}, "/connections");
    EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(head.body, "");
  }
}

// The log stream over HTTP/2: each record a bare document in the body, and
// the controller's stop ends the connection.
TEST_F(H2cTest, LogStreamIsABodyOfDocumentsAndStopEndsIt) {
  testing::TempDir dir;
  testing::ChildProcess client({*testing::find_program("curl"), "-s", "-N", "--http2-prior-knowledge", "-H",
                                "Authorization: Bearer s3cr3t", "--max-time", "20", url("/logs")},
                               dir.file("out"));
  for (int i = 0; i < 500 && LogHub::global().subscriber_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(LogHub::global().subscriber_count(), 1u);
  log::emit_log_str(log::LogLevel::Warning, "over h2");
  log::emit_log_str(log::LogLevel::Error, "and again");
  const std::string want = "{\"type\":\"warning\",\"payload\":\"over h2\"}\n{\"type\":\"error\",\"payload\":\"and again\"}\n";
  std::string got;
  for (int i = 0; i < 500 && got != want; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(dir.file("out"));
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got, want);

  const auto t0 = std::chrono::steady_clock::now();
  rt_.run([]() -> io::Task<> { co_await stop_controller(); }());
  EXPECT_TRUE(client.wait(5s).has_value()) << "curl still reading after the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (int i = 0; i < 200 && LogHub::global().subscriber_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogHub::global().subscriber_count(), 0u);
}

}  // namespace
}  // namespace vexa::controller::test
