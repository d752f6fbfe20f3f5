#include "controller/request_reader.hpp"

#include <boost/beast/http/error.hpp>
#include <algorithm>

#include "io/ext_io.hpp"
#include "proto/http1/head.hpp"

namespace vexa::controller {

namespace http = boost::beast::http;

namespace {

// Reads offer this much room; a head or body larger than one read takes
// several.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The limit has been checked against an announced length; a chunked body
  // grows as it comes.
  if (length && keep_) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  if (keep_) req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  if (keep_) req_.body.append(body.data(), body.size());
  return body.size();
}

RequestReader::RequestReader(io::StreamConn& conn, std::string already_read)
    : conn_(conn), in_(std::move(already_read)), chunk_(new std::uint8_t[kReadChunk]) {}

RequestReader::~RequestReader() = default;

io::Task<base::Result<>> RequestReader::read_more() {
  auto n = co_await conn_.read({chunk_.get(), kReadChunk});
  if (!n) co_return base::fail(std::move(n.error()));
  // An in-memory stream ends with a read of nothing.
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  in_.append(reinterpret_cast<const char*>(chunk_.get()), *n);
  co_return base::Result<>{};
}

io::Task<RequestReader::Status> RequestReader::read_head(Request& req) {
  // What the last request left is this one's start.
  in_.erase(0, at_);
  at_ = 0;
  req.method.clear();
  req.target.clear();
  req.headers.clear();
  req.body.clear();
  req.body_error.reset();
  parser_.reset();

  std::size_t scanned = 0;
  std::size_t end = std::string_view::npos;
  for (;;) {
    // Only the head's own bytes count against its limit, not a pipelined
    // request behind it.
    const std::string_view window = std::string_view(in_).substr(0, kHeadLimit);
    end = window.find(kHeadEnd, scanned);
    if (end != std::string_view::npos) break;
    if (window.size() == kHeadLimit) co_return Status::TooLarge;
    scanned = window.size() < kHeadEnd.size() ? 0 : window.size() - (kHeadEnd.size() - 1);
    if (!co_await read_more()) co_return Status::Ended;
  }
  const std::size_t head_size = end + kHeadEnd.size();
  const std::string_view head(in_.data(), head_size);

  parser_.emplace(req);
  parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser_->body_limit(boost::none);
  boost::system::error_code ec;
  parser_->put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser_->is_header_done()) co_return Status::Malformed;
  proto::http1::raw_header_lines(head, req.headers);
  at_ = head_size;
  co_return Status::Ready;
}

bool RequestReader::announced_too_large() const {
  const auto length = parser_->content_length();
  return length && *length > kBodyLimit;
}

io::Task<bool> RequestReader::read_body(Request& req) {
  parser_->keep_body(true);
  req.body_error = co_await pass_body();
  co_return !req.body_error;
}

io::Task<bool> RequestReader::skip_body() {
  parser_->keep_body(false);
  co_return !co_await pass_body();
}

io::Task<std::optional<BodyError>> RequestReader::pass_body() {
  RequestParser& parser = *parser_;
  if (parser.is_done()) co_return std::nullopt;
  if (announced_too_large()) co_return BodyError{413, "length limit exceeded"};
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  for (;;) {
    boost::system::error_code ec;
    if (!pending().empty()) {
      at_ += parser.put(boost::asio::buffer(pending().data(), pending().size()), ec);
      if (parser.is_done()) co_return std::nullopt;
      if (ec == http::error::body_limit) co_return BodyError{413, "length limit exceeded"};
      if (ec && ec != http::error::need_more) co_return BodyError{400, ec.message()};
    }
    // What the parser took is gone from the input, so that the input holds
    // one read at most, not the whole body beside its copy.
    in_.erase(0, at_);
    at_ = 0;
    if (auto r = co_await read_more(); !r) {
      if (r.error().kind() == base::BaseError::Kind::Eof) {
        // Beast tells a body that stops short ("partial message") from one
        // that ends with the stream.
        boost::system::error_code eof;
        parser.put_eof(eof);
        if (!eof && parser.is_done()) co_return std::nullopt;
        co_return BodyError{400, eof ? eof.message() : std::string("partial message")};
      }
      co_return BodyError{400, io::into_io_error(r.error()).message()};
    }
  }
}

}  // namespace vexa::controller
