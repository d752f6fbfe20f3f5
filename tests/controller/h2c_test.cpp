// The controller over cleartext HTTP/2 with prior knowledge, asked by
// Debian's curl: the same answers as over HTTP/1.1, and the live streams as
// bodies of bare documents. A client on nghttp2 that sends exactly the
// frames a test means shows that a request the layers end is answered from
// its head, and that a request too slow to arrive is reset.
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "controller/connections_json.hpp"
#include "controller/logs_hub.hpp"
#include "controller_fixture.hpp"
#include "h2/session.hpp"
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
    apply(
        "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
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
  const std::string want =
      "{\"type\":\"warning\",\"payload\":\"over h2\"}\n{\"type\":\"error\",\"payload\":\"and again\"}\n";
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

// A blocking HTTP/2 client over one loopback connection: a stream's body
// is sent only when the test sends it, and each stream's answer, body and
// reset are kept as they arrive.
class RawH2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    std::optional<std::uint32_t> reset;  // the code of a RST_STREAM from the server
    bool closed = false;
    std::string out;  // body bytes still to send
    bool out_end = false;
  };

  explicit RawH2Client(std::uint16_t port) : fd_(testing::connect_loopback(port, 10)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~RawH2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends a request's HEADERS; without `ends`, the stream stays open for
  // send().
  std::int32_t open(const std::string& method, const std::string& path, std::vector<h2::Field> headers, bool ends) {
    std::vector<h2::Field> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    const auto nva = h2::name_values(fields);
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), ends ? nullptr : &body, nullptr);
    streams_[id];
    flush();
    return id;
  }
  void send(std::int32_t id, const std::string& bytes, bool end) {
    streams_[id].out += bytes;
    streams_[id].out_end = end;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  // Reads until `done` holds or the connection ends; false when it has not
  // come within `limit`.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (!done()) {
      if (ended_ || std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
      flush();
    }
    return true;
  }
  const Stream& stream(std::int32_t id) { return streams_[id]; }
  bool ended() const { return ended_; }

 private:
  void flush() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      (void)!::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }
  static RawH2Client& self(void* user) { return *static_cast<RawH2Client*>(user); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      self(user).streams_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    self(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM)
      self(user).streams_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    self(user).streams_[id].closed = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream& s = self(user).streams_[id];
    if (s.out.empty() && !s.out_end) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, s.out.size());
    std::memcpy(buf, s.out.data(), n);
    s.out.erase(0, n);
    if (s.out.empty() && s.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool ended_ = false;
};

const std::string kH2Secret = "Bearer s3cr3t";

class H2RequestTest : public RouterServerTest {
 protected:
  void SetUp() override { serve(echo_router("s3cr3t")); }
};

// Each refused request announces a large body and sends none of it: its
// answer comes from the head alone, with the same status and body as over
// HTTP/1.1, and the server then asks the client to stop the body without
// an error. The connection goes on serving: a request with the secret
// still gets its body read.
TEST_F(H2RequestTest, RequestsEndedAtTheHeadAreAnsweredBeforeTheirBody) {
  RawH2Client client(port_);
  const std::string whole_limit = std::to_string(kBodyLimit);
  struct Case {
    const char* method;
    const char* path;
    std::vector<h2::Field> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/echo", {{"content-length", whole_limit}}, 401, "{\"message\":\"Unauthorized\"}\n"},
      {"POST", "/echo", {}, 401, "{\"message\":\"Unauthorized\"}\n"},
      {"POST", "/echo", {{"authorization", "Bearer nope"}}, 401, "{\"message\":\"Unauthorized\"}\n"},
      {"POST", "/nowhere", {{"authorization", kH2Secret}, {"content-length", whole_limit}}, 404, ""},
      {"PUT", "/version", {{"authorization", kH2Secret}}, 405, ""},
      {"OPTIONS", "/echo", {{"content-length", "5000"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto id = client.open(c.method, c.path, c.headers, false);
    ASSERT_TRUE(client.until([&] { return client.stream(id).closed; })) << "no answer without the body";
    EXPECT_EQ(client.stream(id).status, c.status);
    EXPECT_EQ(client.stream(id).body, c.body);
    EXPECT_EQ(client.stream(id).reset, NGHTTP2_NO_ERROR) << "the client is asked to stop sending";
  }
  const auto id = client.open("POST", "/echo", {{"authorization", kH2Secret}}, false);
  client.send(id, "hel", false);
  client.send(id, "lo", true);
  ASSERT_TRUE(client.until([&] { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, "hello");
  EXPECT_EQ(client.stream(id).reset, std::nullopt);
}

// A request whose body stops arriving ends at the limit of its start, as
// over HTTP/1.1 (shortened here): the stream is reset, and the connection,
// left with nothing else to carry, ends.
class SlowRequestTest : public RouterServerTest {
 protected:
  void SetUp() override { serve(echo_router("s3cr3t"), std::chrono::seconds(1)); }
};

TEST_F(SlowRequestTest, StalledBodiesEndAtTheLimit) {
  {
    SCOPED_TRACE("HTTP/2");
    RawH2Client client(port_);
    const auto id = client.open("POST", "/echo", {{"authorization", kH2Secret}, {"content-length", "10"}}, false);
    client.send(id, "abc", false);
    ASSERT_TRUE(client.until([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).reset, NGHTTP2_CANCEL);
    EXPECT_EQ(client.stream(id).status, 0) << "no answer";
    EXPECT_FALSE(client.until([] { return false; }, std::chrono::seconds(15)));
    EXPECT_TRUE(client.ended());
  }
  {
    SCOPED_TRACE("HTTP/1.1");
    const int fd = testing::connect_loopback(port_, 20);
    const std::string head = "POST /echo HTTP/1.1\r\nhost: x\r\n" + kAuth + "\r\ncontent-length: 10\r\n\r\nabc";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(parse_reply(got).status, 400) << got;
  }
}

}  // namespace
}  // namespace vexa::controller::test
