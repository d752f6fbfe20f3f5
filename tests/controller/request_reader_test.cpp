// The HTTP/1.1 request path of the controller's server over real loopback
// sockets: heads and bodies in any split, chunked and sized bodies, the
// limits, bodies that stop short, pipelining and the end of keep-alive. The
// router echoes what the reader collected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/render.hpp"
#include "controller/request_reader.hpp"
#include "controller/server.hpp"
#include "controller_fixture.hpp"
#include "inbound/accept_loop.hpp"
#include "net/listener.hpp"

namespace vexa::controller::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Router> echo_router() {
  RouteTable t;
  t.add("GET", "/version", [](const Request&, const Params&) -> io::Task<Response> {
    co_return json_text_response(R"({"nuvo":true,"version":"1.10.0"})");
  });
  // The body as read, or the reason it could not be, and the header values
  // as sent.
  t.add("POST", "/echo", [](const Request& req, const Params&) -> io::Task<Response> {
    if (req.body_error) co_return body_rejection(*req.body_error);
    Response r;
    r.body = req.body;
    if (const auto v = req.header("x-raw")) r.set("x-raw-seen", "[" + std::string(*v) + "]");
    co_return r;
  });
  return std::make_shared<const Router>(std::move(t), "", CorsSettings{});
}

// A server of the echo router on an ephemeral loopback port.
class RequestPathTest : public ControllerTest {
 protected:
  void SetUp() override {
    const auto svc = services();
    auto listener = net::DefaultTcpListenFactory(svc.listen_executor).listen_tcp(*base::SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    port_ = listener_->local_addr()->port;
    auto state = make_server_state(echo_router(), rt_.runtime_ptr());
    auto handler = std::make_shared<const inbound::ConnectionHandler>(
        [state, runtime = rt_.runtime_ptr()](io::StreamConnPtr conn, const base::SocketAddr&) {
          runtime->spawn_detached(serve_connection(std::move(conn), state));
        });
    accept_ = rt_.runtime().spawn(inbound::accept_loop(listener_, handler, rt_.runtime_ptr()));
  }
  void TearDown() override {
    (void)listener_->close();
    accept_.abort();
    ControllerTest::TearDown();
  }

  std::shared_ptr<net::StreamListener> listener_;
  io::TaskHandle accept_;
};

// Sends the pieces with a pause between them, then (when `client_ends`)
// shuts its writing down, and reads until the server closes.
std::string exchange_pieces(std::uint16_t port, const std::vector<std::string>& pieces, bool client_ends) {
  const int fd = testing::connect_loopback(port, 5);
  if (fd < 0) return {};
  for (const auto& p : pieces) {
    (void)!::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  if (client_ends) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The answers one after the other, each by its content-length.
std::vector<testing::Reply> split_replies(const std::string& raw) {
  std::vector<testing::Reply> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    auto r = testing::parse_reply(raw.substr(at, end + 4 - at));
    const std::size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
    r.body = raw.substr(end + 4, length);
    at = end + 4 + length;
    out.push_back(std::move(r));
  }
  return out;
}

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /echo HTTP/1.1\r\nhost: x\r\n" + extra + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kChunkedHead = "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
const std::string kGet = "GET /version HTTP/1.1\r\nhost: x\r\n\r\n";

struct Answer {
  int status;
  std::string body;
};

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  // Else the server must close by itself. A body left unread is swallowed
  // for a while before the close: those cases end from the client's side.
  bool client_ends;
  std::vector<Answer> answers;
};

TEST_F(RequestPathTest, HeadsAndBodiesInAnySplit) {
  const std::string big_chunk = std::string(kBodyLimit / 2 + 1, 'b');
  const auto hex = [](std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  const std::string version = "{\"nuvo\":true,\"version\":\"1.10.0\"}\n";
  const std::vector<Case> cases = {
      {"sized body in one write", {post("hello")}, true, {{200, "hello"}}},
      {"head and body split byte by byte at the blank line",
       {"POST /echo HTTP/1.1\r\ncontent-length: 3\r", "\n", "\r", "\n", "a", "bc"},
       true,
       {{200, "abc"}}},
      {"chunked body with an extension and a trailer",
       {kChunkedHead + "3;x=y\r\nabc\r\n", "4\r\ndefg\r\n0\r\ntrailer: t\r\n\r\n"},
       true,
       {{200, "abcdefg"}}},
      {"chunk header split across reads", {kChunkedHead + "1", "0\r\n" + std::string(16, 'q') + "\r\n0\r\n\r\n"},
       true, {{200, std::string(16, 'q')}}},
      {"pipelined: a body, a GET and another body in one write",
       {post("one") + kGet + post("three")},
       true,
       {{200, "one"}, {200, version}, {200, "three"}}},
      {"a value's trailing blank is kept", {post("v", "x-raw: a b \r\n")}, true, {{200, "v"}}},
      {"announced length over the limit: 413 before any body",
       {"POST /echo HTTP/1.1\r\ncontent-length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n"},
       true,
       {{413, "Failed to buffer the request body: length limit exceeded"}}},
      {"chunks past the limit: 413",
       {kChunkedHead + hex(big_chunk.size()) + "\r\n" + big_chunk + "\r\n",
        hex(big_chunk.size()) + "\r\n" + big_chunk + "\r\n0\r\n\r\n"},
       true,
       {{413, "Failed to buffer the request body: length limit exceeded"}}},
      {"a body that stops short", {post("0123456789").substr(0, post("0123456789").size() - 4)}, true,
       {{400, "Failed to buffer the request body: partial message"}}},
      {"a bad chunk size", {kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n"}, true,
       {{400, "Failed to buffer the request body: bad chunk"}}},
      {"HTTP/1.0 ends after its answer", {"GET /version HTTP/1.0\r\n\r\n"}, false, {{200, version}}},
      {"connection: close ends after its answer", {"GET /version HTTP/1.1\r\nconnection: close\r\n\r\n" + kGet},
       false, {{200, version}}},
      {"a head within the limit, then one past it",
       {kGet + "GET /version HTTP/1.1\r\nx: " + std::string(kHeadLimit, 'a') + "\r\n\r\n"},
       false,
       {{200, version}, {431, ""}}},
      {"not HTTP", {"\x16\x03\x01 hello\r\n\r\n"}, false, {{400, ""}}},
      {"nothing sent", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange_pieces(port_, c.pieces, c.client_ends);
    const auto replies = split_replies(raw);
    ASSERT_EQ(replies.size(), c.answers.size()) << raw.substr(0, 400);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, c.answers[i].status) << i;
      EXPECT_EQ(replies[i].body, c.answers[i].body) << i;
    }
    if (std::string_view(c.name) == "a value's trailing blank is kept")
      EXPECT_EQ(replies.at(0).header("x-raw-seen"), "[a b ]");
  }
}

}  // namespace
}  // namespace vexa::controller::test
