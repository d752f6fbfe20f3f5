#include "inbound/http_forward.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "io/child_task.hpp"
#include "proto/socks5.hpp"
#include "stream/http1_reader.hpp"
#include "stream/stream_io.hpp"

namespace vexa::inbound {

namespace {

namespace asio = boost::asio;
namespace http1 = proto::http1;
using base::BaseError;

// Most bytes of an answer's head, as the reader counts them.
constexpr std::size_t kResponseHeadLimit = 8192;

// Largest piece of a streamed request body read from the client at once.
constexpr std::size_t kBodyChunk = 32768;

class StreamedBody final : public BodyReader {
 public:
  explicit StreamedBody(std::unique_ptr<stream::Http1ResponseReader> reader) : reader_(std::move(reader)) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override {
    auto n = co_await reader_->read_body(out);
    if (!n) co_return base::fail(BaseError::message("forward response body: " + n.error().message()));
    co_return *n;
  }

 private:
  std::unique_ptr<stream::Http1ResponseReader> reader_;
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

// The upstream's head fields as handed on: the repeats of a name next to
// its first, values as text.
HeaderList header_list(HeaderList fields) {
  http1::group_repeats(fields);
  for (auto& [name, value] : fields)
    value = base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  return fields;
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

class PlainForwarder final : public HttpForwarder {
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
    auto reader = std::make_unique<stream::Http1ResponseReader>(std::move(conn), kResponseHeadLimit);
    io::ChildTask<Result<>> upload(ex, upload_body(reader->conn(), req.body));
    // The answer to HEAD has the head of a GET's and no body.
    const bool to_head = req.method == "HEAD";
    Result<http1::ResponseHead> answer = base::fail(BaseError::eof());
    bool interim_failed = false;
    for (;;) {
      answer = co_await reader->read_head(to_head);
      if (!answer || !interim_status(answer->status)) break;
      if (!req.interim) continue;
      if (auto w = co_await req.interim(answer->status, header_list(std::move(answer->headers))); !w) {
        interim_failed = true;
        break;
      }
    }
    // With an answer in hand, what is left of the body is not sent: the
    // caller sees it unfinished by its counter and closes the connection.
    // A client that cannot be told of an interim answer is gone: its body
    // will not come either.
    const bool cut = !upload.done() && (answer || interim_failed);
    if (cut) upload.abort();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await upload.join();
    co_await asio::this_coro::throw_if_cancelled(true);
    if (!cut) {
      // A failed upload explains a missing answer better than the read.
      if (auto sent = upload.take_result(); !sent) co_return fail(sent.error().message());
    }
    if (interim_failed) co_return fail(boost::system::error_code(asio::error::broken_pipe).message());
    if (!answer) co_return fail(answer.error().message());

    ForwardResponse resp;
    resp.status = answer->status;
    resp.major = answer->major;
    resp.minor = answer->minor;
    resp.headers = header_list(std::move(answer->headers));
    if (const auto length = http1::declared_content_length(resp.headers);
        length.kind == http1::DeclaredLength::Kind::Valid)
      resp.content_length = length.value;
    if (const auto* c = resp.headers.get("Connection")) resp.close = base::ascii_iequals(base::trim(*c), "close");
    else resp.close = answer->minor == 0;
    // 1xx, 204, 304 and the answer to HEAD have no body.
    if (reader->body_pending()) resp.body = std::make_unique<StreamedBody>(std::move(reader));
    co_return resp;
  }
};

}  // namespace

std::shared_ptr<HttpForwarder> make_http_forwarder() { return std::make_shared<PlainForwarder>(); }

io::Task<Result<>> write_text(io::StreamConn& s, const std::string& text) {
  co_return co_await stream::write_all(s, base::text_bytes(text));
}

}  // namespace vexa::inbound
