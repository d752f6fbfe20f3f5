#include "controller/request_reader.hpp"

#include <algorithm>

#include "io/ext_io.hpp"
#include "proto/http1/head.hpp"

namespace vexa::controller {

namespace http1 = proto::http1;

namespace {

// Reads offer this much room; a head or body larger than one read takes
// several.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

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
  facts_ = {};
  body_ = {};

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

  // The fields are checked here; their values are read as sent below.
  if (http1::HeadScanner(kHeadLimit, false).scan(head, head_, facts_).kind != http1::HeadStep::Kind::Done)
    co_return Status::Malformed;
  req.method.assign(head_.method);
  req.target.assign(head_.target);
  req.version = 10u * head_.major + head_.minor;
  body_ = http1::BodyDecoder(http1::request_body(facts_), facts_, kBodyLimit);
  http1::raw_header_lines(head, req.headers);
  at_ = head_size;
  co_return Status::Ready;
}

bool RequestReader::announced_too_large() const { return facts_.content_length && *facts_.content_length > kBodyLimit; }

io::Task<bool> RequestReader::read_body(Request& req) {
  // A chunked body grows as it comes.
  if (facts_.content_length)
    req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*facts_.content_length, kBodyLimit)));
  req.body_error = co_await pass_body(&req.body);
  co_return !req.body_error;
}

io::Task<bool> RequestReader::skip_body() { co_return !co_await pass_body(nullptr); }

io::Task<std::optional<BodyError>> RequestReader::pass_body(std::string* keep) {
  if (body_.done()) co_return std::nullopt;
  if (announced_too_large()) co_return BodyError{413, "length limit exceeded"};
  for (;;) {
    while (!pending().empty()) {
      const auto step = body_.step(pending(), pending().size());
      if (keep) keep->append(pending().substr(step.data_at, step.data_size));
      at_ += step.used;
      if (step.error == http1::ParseError::BodyLimit) co_return BodyError{413, "length limit exceeded"};
      if (step.error) co_return BodyError{400, std::string(http1::error_text(*step.error))};
      if (body_.done()) co_return std::nullopt;
      if (step.used == 0) break;
    }
    // What the decoder took is gone from the input, so that the input holds
    // one read at most, not the whole body beside its copy.
    in_.erase(0, at_);
    at_ = 0;
    if (auto r = co_await read_more(); !r) {
      if (r.error().kind() == base::BaseError::Kind::Eof) {
        // The stream's end is the end of a body only when nothing of it is
        // still owed.
        if (auto e = body_.finish()) co_return BodyError{400, std::string(http1::error_text(*e))};
        co_return std::nullopt;
      }
      co_return BodyError{400, io::into_io_error(r.error()).message()};
    }
  }
}

}  // namespace vexa::controller
