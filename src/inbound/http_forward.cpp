#include "inbound/http_forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "io/child_task.hpp"
#include "proto/socks5.hpp"
#include "io/ext_io.hpp"
#include "stream/stream_io.hpp"

namespace vexa::inbound {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace http1 = proto::http1;
using base::BaseError;

// Room for reading the upstream's answer: its head and, piece by piece,
// its body.
constexpr std::size_t kResponseReadAhead = 64 * 1024;

// Largest piece of a streamed request body read from the client at once.
constexpr std::size_t kBodyChunk = 32768;

using Parser = http::response_parser<http::buffer_body>;

class BeastBody final : public BodyReader {
 public:
  BeastBody(std::unique_ptr<io::ExtendedConnIo> io, std::unique_ptr<beast::flat_buffer> buf,
            std::unique_ptr<Parser> parser)
      : io_(std::move(io)), buf_(std::move(buf)), parser_(std::move(parser)) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override {
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await http::async_read_some(*io_, *buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      const std::size_t got = out.size() - body.size;
      if (got > 0) co_return got;
      if (ec && ec != http::error::need_buffer)
        co_return base::fail(BaseError::message("forward response body: " + ec.message()));
    }
    co_return std::size_t{0};
  }

 private:
  std::unique_ptr<io::ExtendedConnIo> io_;
  std::unique_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<Parser> parser_;
};


io::Task<Result<>> send_body(io::StreamConn& conn, const RequestBody& body) {
  if (const auto* bytes = std::get_if<base::Bytes>(&body)) co_return co_await stream::write_all(conn, *bytes);
  const auto* stream = std::get_if<StreamBody>(&body);
  if (!stream) co_return Result<>{};
  base::Bytes chunk(kBodyChunk);
  std::uint64_t left = stream->length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyChunk));
    auto n = co_await stream->stream->read(std::span(chunk).first(want));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0)
      co_return base::fail(BaseError::message("http forward: request body truncated (EOF before Content-Length)"));
    left -= *n;
    stream->consumed->fetch_add(*n);
    if (auto w = co_await stream::write_all(conn, std::span(chunk).first(*n)); !w) co_return w;
  }
  if (stream->whole) stream->whole->wake();
  co_return Result<>{};
}

// A body that cannot be sent whole ends the exchange: closing the stream
// ends the wait for an answer that will not come.
io::Task<Result<>> upload_body(io::StreamConn& conn, const RequestBody& body) {
  auto sent = co_await send_body(conn, body);
  if (!sent) (void)conn.close();
  co_return sent;
}

std::uint64_t body_length(const RequestBody& body) {
  if (const auto* bytes = std::get_if<base::Bytes>(&body)) return bytes->size();
  if (const auto* stream = std::get_if<StreamBody>(&body)) return stream->length;
  return 0;
}

// The upstream's head fields, names as Beast keeps them and values as text.
HeaderList header_list(const http::response_parser<http::buffer_body>::value_type& msg) {
  HeaderList out;
  for (const auto& field : msg) {
    const auto value = field.value();
    out.add(std::string(field.name_string()),
            base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
  }
  return out;
}

// A 1xx answer other than 101 comes before the real one; 101 belongs to
// the upgrade path and ends the exchange here as any final answer does.
bool interim_status(unsigned status) { return status / 100 == 1 && status != 101; }

// The request head as an origin expects it: the origin form of the target
// (an origin may refuse the absolute form, or route by the path), with a
// Host header naming the URL's authority when the client sent none.
std::expected<std::string, std::string> request_head(const ForwardRequest& req) {
  const auto uri = http1::parse_absolute_uri(req.url);
  if (!uri) return std::unexpected("forward uri \"" + req.url + "\": not an absolute URI");
  std::string head;
  http1::append_request_line(head, req.method, uri->path, 1, 1);
  if (!req.headers.get("Host"))
    http1::append_header(head, "Host", http1::strip_default_http_port(base::join_host_port(uri->host, uri->port)));
  for (const auto& [n, v] : req.headers) {
    if (base::ascii_iequals(n, "Content-Length")) continue;
    // A line break in a name or value would start a header of its own.
    if (n.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("forward build request: invalid header");
    http1::append_header(head, n, v);
  }
  if (const auto n = body_length(req.body); n > 0) http1::append_header(head, "Content-Length", std::to_string(n));
  head += "\r\n";
  return head;
}

class BeastForwarder final : public HttpForwarder {
 public:
  io::Task<Result<ForwardResponse>> forward(ForwardRequest req, io::StreamConnPtr conn) override {
    auto fail = [](std::string text) { return base::fail(BaseError::message("forward send_request: " + text)); };
    const auto head = request_head(req);
    if (!head) co_return base::fail(BaseError::message(head.error()));
    if (auto w = co_await write_text(*conn, *head); !w) co_return fail(w.error().message());

    // The body goes up beside the wait for the answer: an upstream may
    // answer (and close) before it has read all of a big upload, and that
    // answer is the one the client must see.
    const auto ex = co_await asio::this_coro::executor;
    io::StreamConn& upstream = *conn;
    auto io = std::make_unique<io::ExtendedConnIo>(ex, std::move(conn));
    io::ChildTask<Result<>> upload(ex, upload_body(upstream, req.body));
    auto buf = std::make_unique<beast::flat_buffer>();
    // Beast reads no more than the buffer's free capacity (512 bytes at
    // the least); left to start small, the buffer never grows while a body
    // streams through, and every piece of it is 512 bytes.
    buf->reserve(kResponseReadAhead);
    std::unique_ptr<Parser> parser;
    beast::error_code ec;
    bool interim_failed = false;
    for (;;) {
      parser = std::make_unique<Parser>();
      // The body is streamed to the client, never held: no limit applies.
      parser->body_limit(boost::none);
      // The answer to HEAD has the head of a GET's and no body.
      parser->skip(req.method == "HEAD");
      std::tie(ec, std::ignore) =
          co_await http::async_read_header(*io, *buf, *parser, asio::as_tuple(asio::use_awaitable));
      if (ec || !interim_status(parser->get().result_int())) break;
      if (!req.interim) continue;
      const auto status = static_cast<std::uint16_t>(parser->get().result_int());
      if (auto w = co_await req.interim(status, header_list(parser->get())); !w) {
        interim_failed = true;
        ec = asio::error::broken_pipe;
        break;
      }
    }
    // With an answer in hand, what is left of the body is not sent: the
    // caller sees it unfinished by its counter and closes the connection.
    // A client that cannot be told of an interim answer is gone: its body
    // will not come either.
    const bool cut = !upload.done() && (!ec || interim_failed);
    if (cut) upload.abort();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await upload.join();
    co_await asio::this_coro::throw_if_cancelled(true);
    if (!cut) {
      // A failed upload explains a missing answer better than the read.
      if (auto sent = upload.take_result(); !sent) co_return fail(sent.error().message());
    }
    if (ec) co_return fail(ec.message());

    ForwardResponse resp;
    const auto& msg = parser->get();
    resp.status = static_cast<std::uint16_t>(msg.result_int());
    resp.major = static_cast<std::uint8_t>(msg.version() / 10);
    resp.minor = static_cast<std::uint8_t>(msg.version() % 10);
    resp.headers = header_list(msg);
    if (const auto length = http1::declared_content_length(resp.headers);
        length.kind == http1::DeclaredLength::Kind::Valid)
      resp.content_length = length.value;
    if (const auto* c = resp.headers.get("Connection"))
      resp.close = base::ascii_iequals(base::trim(*c), "close");
    else
      resp.close = msg.version() == 10;
    // Beast knows which answers have no body (its parser is done with the
    // head): 1xx, 204, 304 and, as told, the answer to HEAD.
    if (!parser->is_done()) resp.body = std::make_unique<BeastBody>(std::move(io), std::move(buf), std::move(parser));
    co_return resp;
  }
};

}  // namespace

std::shared_ptr<HttpForwarder> make_http_forwarder() { return std::make_shared<BeastForwarder>(); }

io::Task<Result<>> write_text(io::StreamConn& s, const std::string& text) {
  co_return co_await stream::write_all(s, base::text_bytes(text));
}

}  // namespace vexa::inbound
