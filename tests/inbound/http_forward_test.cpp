// The plain-forward client against a real upstream socket: how a big answer
// body is handed on, and what it makes of answers in every framing, broken
// ones included.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "inbound/http_forward.hpp"
#include "net/tcp_conn.hpp"
#include "support/http_test_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::inbound {
namespace {

namespace asio = boost::asio;

// What the reads of one body came to. With the 64 KiB buffer used below, reads that filled it each
// time would give 16 pieces for 1 MiB.
struct Pieces {
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t count = 0;
};

// An upstream that has written all of a 1 MiB answer before the client
// reads: each read of the body should then fill most of what it is given.
// (A read buffer that never grew past Beast's 512-byte minimum once turned
// a 256 MiB download into half a million 512-byte writes.)
TEST(HttpForwarder, BigBodyComesInLargePieces) {
  constexpr std::size_t kBody = 1 << 20;
  testing::TestRuntime t;
  const Pieces pieces = t.run([&]() -> io::Task<Pieces> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free one. The connect completes from the listen backlog, so
    // one coroutine can await it and then the accept in turn.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket upstream = co_await acceptor.async_accept(asio::use_awaitable);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
    // Writes from its own thread because send may block once the socket buffers are full. On the
    // coroutine's thread that would keep the forwarder from ever starting to read.
    std::thread writer([fd = upstream.native_handle(), &answer] {
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process. A short send is taken up again from sent.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    ForwardRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1/big";
    auto response = co_await make_http_forwarder()->forward(std::move(request),
                                                            net::RuntimeTcpConn::create(std::move(client), false));
    Pieces p;
    if (response && response->body) {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await response->body->read(buf);
        // A read error ends the loop just as the end of the body does; the check of the total
        // below tells them apart, since the count then falls short.
        if (!n || *n == 0) break;
        p.total += *n;
        p.largest = std::max(p.largest, *n);
        ++p.count;
      }
    }
    ::shutdown(upstream.native_handle(), SHUT_RDWR);  // frees a writer left blocked by a failure
    // The thread uses answer by reference and the bare descriptor of upstream, so it must end
    // before either goes out of scope. Destroying a thread that is still joinable would terminate
    // the process.
    writer.join();
    co_return p;
  }());
  EXPECT_EQ(pieces.total, kBody);
  EXPECT_GE(pieces.largest, 16u * 1024) << pieces.count << " pieces";
  // 1 MiB / 4096 allows at most 256 reads, an average of 4 KiB or more. Reads of 512 bytes would
  // take 2048 and fail here.
  EXPECT_LE(pieces.count, kBody / 4096) << "largest piece " << pieces.largest;
}

// What the forwarder makes of `answer` (written by an upstream that then
// closes): the error text, or the status line's parts, the header lines as
// handed on, the interim answers seen and the body read to its end (or
// what ended it).
std::string forward_outcome(const std::string& answer, const std::string& method = "GET") {
  // The reply is the same whatever the request says, so the method changes only what the forwarder
  // expects, as the HEAD row needs.
  testing::HttpTestServer upstream([&](const std::string&) { return testing::ScriptedReply{answer}; });
  testing::TestRuntime t;
  return t.run([&]() -> io::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), upstream.port()}, asio::use_awaitable);
    std::string interim;
    ForwardRequest request;
    request.method = method;
    request.url = "http://127.0.0.1/x";
    // Notes each interim answer as its status and header count, so a 103 with one Link line adds
    // "103(1) ". Returning success lets the forwarder go on to the final answer.
    request.interim = [&](std::uint16_t status, HeaderList headers) -> io::Task<Result<>> {
      interim += std::to_string(status) + "(" + std::to_string(headers.size()) + ") ";
      co_return Result<>{};
    };
    auto response = co_await make_http_forwarder()->forward(std::move(request),
                                                            net::RuntimeTcpConn::create(std::move(socket), false));
    // A failure in the head gives the error text alone; interim answers already seen are left out
    // of it.
    if (!response) co_return response.error().message();
    // The optional parts appear only when set and in a fixed order, for example "200 1.1 close
    // length 2".
    std::string out = interim + std::to_string(response->status) + " 1." + std::to_string(response->minor) +
                      (response->close ? " close" : "") +
                      (response->content_length ? " length " + std::to_string(*response->content_length) : "") + "\n";
    // Lines are written in the order the response holds them, which is what shows repeated names
    // brought together in the Set-Cookie row.
    for (const auto& [n, v] : response->headers) out += n + ": " + v + "\n";
    // A null body is told apart from one that is read and turns out empty. The rows with
    // Content-Length: 0 expect the null one, as do 204, 304 and HEAD.
    if (!response->body) co_return out + "(no body)";
    // Kept tiny so that bodies are spread over several reads: the 13 bytes of the chunked row need
    // at least two, and its chunk of ten cannot fit in one.
    std::vector<std::uint8_t> buf(7);
    for (;;) {
      auto n = co_await response->body->read(buf);
      // What was read before the fault stays in front of the bracketed error, so a row can check
      // that good bytes were delivered first, as in "only part[...]".
      if (!n) co_return out + "[" + n.error().message() + "]";
      if (*n == 0) co_return out;
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
}

TEST(HttpForwarder, AnswersInEveryFramingAndTheirFaults) {
  // Ends after the status line, so rows add header lines and the blank line themselves. The
  // chunked prefix below closes the head already, so what follows it is chunk data.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string outcome;
    // Only the HEAD row sets this; the others rely on the default.
    std::string method = "GET";
  };
  // Faults in the head fail the forward itself and read "forward send_request". Faults in the body
  // show up only while reading, so the status and headers come first and the error reads "forward
  // response body". Chunk sizes are hexadecimal: "0a" announces the ten bytes 0123456789, and the
  // trailer after the zero chunk does not appear in the outcome. The head with 8000 bytes of
  // padding comes to 8043 in all, under the 8192 limit, while 9000 goes past it.
  const std::vector<Case> cases = {
      {"sized", ok + "Content-Length: 5\r\n\r\nhello", "200 1.1 length 5\nContent-Length: 5\nhello"},
      {"chunked with extensions and a trailer",
       chunked + "3;a=b;c=\"d\\\"e\"\r\nabc\r\n0a ; x\r\n0123456789\r\n0\r\nT: t\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\nabc0123456789"},
      {"to the close, HTTP/1.0", "HTTP/1.0 200 OK\r\nX: y\r\n\r\nto the end", "200 1.0 close\nX: y\nto the end"},
      {"repeats come together; a folded value is joined and trimmed",
       ok + "Set-Cookie: a\r\nX-Fold: one \r\n  two  \r\n\tthree\r\nSet-Cookie: b\r\nset-cookie: c\r\n"
            "Content-Length: 0\r\n\r\n",
       "200 1.1 length 0\nSet-Cookie: a\nSet-Cookie: b\nset-cookie: c\nX-Fold: one two three\n"
       "Content-Length: 0\n(no body)"},
      {"interim answers before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
           "Content-Length: 2\r\nConnection: close\r\n\r\nok",
       "100(0) 103(1) 200 1.1 close length 2\nContent-Length: 2\nConnection: close\nok"},
      {"no body for 204 or 304 or to HEAD whatever the head says",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "204 1.1 length 5\nContent-Length: 5\n(no body)"},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       "304 1.1\nTransfer-Encoding: chunked\n(no body)"},
      {"HEAD", ok + "Content-Length: 5\r\n\r\n", "200 1.1 length 5\nContent-Length: 5\n(no body)", "HEAD"},
      {"a head within 8 KiB", ok + "X: " + std::string(8000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
       "200 1.1 length 0\nX: " + std::string(8000, 'a') + "\nContent-Length: 0\n(no body)"},
      {"nothing", "", "forward send_request: end of stream"},
      {"a head cut short", ok + "Content-Le", "forward send_request: partial message"},
      {"not HTTP", "not http at all\r\n\r\n", "forward send_request: bad version"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "forward send_request: bad version"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "forward send_request: bad status"},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "forward send_request: bad reason"},
      {"space in a name", ok + "Bad Name: v\r\n\r\n", "forward send_request: bad field"},
      {"control byte in a value",
       ok + "X: a\x01"
            "b\r\n\r\n",
       "forward send_request: bad value"},
      {"CR alone in a value", ok + "X: a\rb\r\n\r\n", "forward send_request: bad line ending"},
      {"length not a number", ok + "Content-Length: 5x\r\n\r\n", "forward send_request: bad Content-Length"},
      {"lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "forward send_request: multiple Content-Length"},
      {"length then chunked", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "forward send_request: bad Transfer-Encoding"},
      {"head past 8 KiB", ok + "X: " + std::string(9000, 'a') + "\r\n\r\n",
       "forward send_request: header limit exceeded"},
      {"body cut short", ok + "Content-Length: 100\r\n\r\nonly part",
       "200 1.1 length 100\nContent-Length: 100\nonly part[forward response body: partial message]"},
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\n[forward response body: bad chunk]"},
      {"chunk data overrun", chunked + "3\r\nabcd\r\n0\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\nabc[forward response body: bad chunk]"},
      {"empty chunk extension", chunked + "3;\r\nabc\r\n0\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\n[forward response body: bad chunk extension]"},
      {"CR alone in a chunk line", chunked + "3\rx\r\nabc\r\n0\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\n[forward response body: bad line ending]"},
      {"bad trailer", chunked + "3\r\nabc\r\n0\r\nBad Name: v\r\n\r\n",
       "200 1.1\nTransfer-Encoding: chunked\nabc[forward response body: bad field]"},
      {"chunks cut short", chunked + "3\r\nabc\r\n",
       "200 1.1\nTransfer-Encoding: chunked\nabc[forward response body: partial message]"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, which would otherwise point at the same line for every
    // case. Each row gets its own server and runtime from forward_outcome, so a broken answer
    // cannot disturb the next.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward_outcome(c.answer, c.method), c.outcome);
  }
}

}  // namespace
}  // namespace vexa::inbound
