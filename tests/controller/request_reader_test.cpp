// The HTTP/1.1 request path of the controller's server over real loopback
// sockets: heads and bodies in any split, chunked and sized bodies, the
// limits, bodies that stop short, pipelining and the end of keep-alive,
// and requests the layers end at their head, whose bodies are never taken
// in. The router echoes what the reader collected.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "controller/request_reader.hpp"
#include "controller/server.hpp"
#include "controller_fixture.hpp"

namespace vexa::controller::test {
namespace {

using namespace std::chrono_literals;

// A server of the echo router without a secret.
class RequestPathTest : public RouterServerTest {
 protected:
  void SetUp() override { serve(echo_router()); }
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
  return "POST /echo HTTP/1.1\r\nhost: x\r\n" + extra + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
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
      {"chunk header split across reads",
       {kChunkedHead + "1", "0\r\n" + std::string(16, 'q') + "\r\n0\r\n\r\n"},
       true,
       {{200, std::string(16, 'q')}}},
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
      {"a body that stops short",
       {post("0123456789").substr(0, post("0123456789").size() - 4)},
       true,
       {{400, "Failed to buffer the request body: partial message"}}},
      {"a bad chunk size",
       {kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad chunk"}}},
      {"chunk data longer than its size",
       {kChunkedHead + "3\r\nabcd\r\n0\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad chunk"}}},
      {"an empty chunk extension",
       {kChunkedHead + "3;\r\nabc\r\n0\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad chunk extension"}}},
      {"a CR alone in a chunk line",
       {kChunkedHead + "3\rx\r\nabc\r\n0\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad line ending"}}},
      {"a bad trailer name",
       {kChunkedHead + "3\r\nabc\r\n0\r\nbad name: v\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad field"}}},
      {"a length in the trailer",
       {kChunkedHead + "3\r\nabc\r\n0\r\ncontent-length: 3\r\n\r\n"},
       true,
       {{400, "Failed to buffer the request body: bad Content-Length"}}},
      {"a folded header passes, its first line the value", {post("f", "x-raw: a\r\n b\r\n")}, true, {{200, "f"}}},
      {"HTTP/1.0 with keep-alive serves the next request",
       {"GET /version HTTP/1.0\r\nconnection: keep-alive\r\n\r\n" + kGet},
       true,
       {{200, version}, {200, version}}},
      {"HTTP/1.0 ends after its answer", {"GET /version HTTP/1.0\r\n\r\n"}, false, {{200, version}}},
      {"connection: close ends after its answer",
       {"GET /version HTTP/1.1\r\nconnection: close\r\n\r\n" + kGet},
       false,
       {{200, version}}},
      {"a head within the limit, then one past it",
       {kGet + "GET /version HTTP/1.1\r\nx: " + std::string(kHeadLimit, 'a') + "\r\n\r\n"},
       false,
       {{200, version}, {431, ""}}},
      {"not HTTP", {"\x16\x03\x01 hello\r\n\r\n"}, false, {{400, ""}}},
      {"HTTP/2.0 in a request line", {"GET /version HTTP/2.0\r\n\r\n"}, false, {{400, ""}}},
      {"a blank in the method", {"G T /version HTTP/1.1\r\n\r\n"}, false, {{400, ""}}},
      {"a space in a header name", {"GET /version HTTP/1.1\r\nx y: z\r\n\r\n"}, false, {{400, ""}}},
      {"a control byte in a value",
       {"GET /version HTTP/1.1\r\nx: a\x01"
        "b\r\n\r\n"},
       false,
       {{400, ""}}},
      {"lengths that differ",
       {"POST /echo HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab"},
       false,
       {{400, ""}}},
      {"a length and chunks",
       {"POST /echo HTTP/1.1\r\ncontent-length: 1\r\ntransfer-encoding: chunked\r\n\r\n"},
       false,
       {{400, ""}}},
      {"a folded value past 4 KiB",
       {"GET /version HTTP/1.1\r\nx: a\r\n " + std::string(5000, 'b') + "\r\n\r\n"},
       false,
       {{400, ""}}},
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
    if (std::string_view(c.name) == "a value's trailing blank is kept") {
      EXPECT_EQ(replies.at(0).header("x-raw-seen"), "[a b ]");
    }
    if (std::string_view(c.name) == "a folded header passes, its first line the value") {
      EXPECT_EQ(replies.at(0).header("x-raw-seen"), "[a]");
    }
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One answer, by its content-length; empty when the connection ends or
// stays silent for the socket's read limit first.
std::string read_answer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto r = testing::parse_reply(out.substr(0, end + 4));
      const std::size_t length = r.header("content-length") ? std::stoul(*r.header("content-length")) : 0;
      if (out.size() >= end + 4 + length) return out.substr(0, end + 4 + length);
    }
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string first_answer(std::uint16_t port, const std::string& request) {
  const int fd = testing::connect_loopback(port, 10);
  send_all(fd, request);
  auto answer = read_answer(fd);
  ::close(fd);
  return answer;
}

// Whether the server ends the connection (rather than sending more or
// staying silent for the read limit).
bool ends(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0 || errno == ECONNRESET;
}

std::string chunked(std::size_t chunks, std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  std::string out;
  for (std::size_t i = 0; i < chunks; ++i) out += line + std::string(size, 'c') + "\r\n";
  return out + "0\r\n\r\n";
}

// The echo router behind the secret "s3cr3t".
class GuardedPathTest : public RouterServerTest {
 protected:
  void SetUp() override { serve(echo_router("s3cr3t")); }
};

// A request the layers end (401, 404, 405, a preflight) is answered as soon
// as its head is in, before the client has sent a byte of its body, with
// the bytes the same head gets without a body. The body then sent is read
// past, never stored: within the body limit the connection serves the next
// request; past it, or announced past it, the connection ends. A request
// that passes waits for its body as before.
TEST_F(GuardedPathTest, RequestsEndedAtTheHeadAreAnsweredBeforeTheirBody) {
  const std::string auth = kAuth + "\r\n";
  const std::string sized_limit = "content-length: " + std::to_string(kBodyLimit) + "\r\n";
  const std::string chunked_te = "transfer-encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string head;  // the request line and headers, without the framing
    std::string framing;
    std::string body;  // sent once the answer is in (or, for `waits`, after a pause)
    int status;
    bool kept;
    bool waits = false;  // the answer needs the body
  };
  const std::vector<Case> cases = {
      {"no credentials, a body of the whole limit", "POST /echo HTTP/1.1\r\n", sized_limit,
       std::string(kBodyLimit, 'b'), 401, true},
      {"no credentials, a chunked body", "POST /echo HTTP/1.1\r\n", chunked_te, chunked(4, 1000), 401, true},
      {"no credentials, chunks past the limit", "POST /echo HTTP/1.1\r\n", chunked_te, chunked(3, kBodyLimit / 2), 401,
       false},
      {"no credentials, a length past the limit", "POST /echo HTTP/1.1\r\n",
       "content-length: " + std::to_string(kBodyLimit + 1) + "\r\n", "", 401, false},
      {"wrong secret", "POST /echo HTTP/1.1\r\nauthorization: Bearer nope\r\n", sized_limit,
       std::string(kBodyLimit, 'b'), 401, true},
      {"unknown path", "POST /nowhere HTTP/1.1\r\n" + auth, sized_limit, std::string(kBodyLimit, 'b'), 404, true},
      {"method the path lacks", "PUT /version HTTP/1.1\r\n" + auth, chunked_te, chunked(2, 5000), 405, true},
      {"preflight", "OPTIONS /echo HTTP/1.1\r\n", "content-length: 5000\r\n", std::string(5000, 'p'), 200, true},
      {"with the secret the body is read", "POST /echo HTTP/1.1\r\n" + auth, "content-length: 5\r\n", "hello", 200,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_loopback(port_, 10);
    ASSERT_GE(fd, 0);
    send_all(fd, c.head + c.framing + "\r\n");
    if (c.waits) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before its body";
      send_all(fd, c.body);
    }
    const auto answer = read_answer(fd);
    EXPECT_EQ(testing::parse_reply(answer).status, c.status) << answer;
    if (c.waits) {
      EXPECT_EQ(testing::parse_reply(answer).body, c.body);
    } else {
      // The bytes the same head gets with no body at all; a length past
      // the limit is known at the head, and the answer says it closes.
      std::string want = first_answer(port_, c.head + "content-length: 0\r\n\r\n");
      if (c.framing.starts_with("content-length") && !c.kept)
        want.insert(want.find("\r\n\r\n") + 2, "connection: close\r\n");
      EXPECT_EQ(answer, want);
    }
    if (!c.waits) send_all(fd, c.body);
    if (c.kept) {
      send_all(fd, "GET /version HTTP/1.1\r\nhost: x\r\n" + auth + "\r\n");
      EXPECT_EQ(testing::parse_reply(read_answer(fd)).status, 200) << "the connection serves the next request";
    } else {
      EXPECT_TRUE(ends(fd));
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace vexa::controller::test
