/*
 * Reads request and response heads line by line from a connection that keeps its unread bytes, so
 * what follows a head stays there for the body or the next request. One byte budget runs through
 * all lines of a head, and a request head also charges a shared in-flight budget when given one.
 * An error can leave the head partly consumed, so reading cannot start over on that stream.
 */
#include "inbound/http_head.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace vexa::inbound {

namespace http1 = proto::http1;
using base::BaseError;

constexpr const char* kHeadsHoldTooMuch = "http: request heads hold too many bytes";

io::Task<Result<std::string>> read_line(io::PrefixedConn& in, std::size_t& budget, rt::ByteBudget::Hold* hold) {
  std::string line;
  for (;;) {
    if (in.unread().empty()) {
      auto n = co_await in.refill(kHeadReadChunk);
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(BaseError::eof());
      if (hold && !hold->add(in.held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
    }
    const base::ConstByteSpan kept = in.unread();
    const auto lf = std::find(kept.begin(), kept.end(), std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - kept.begin());
    // Refusing take == budget leaves room for the LF, so the decrement below cannot wrap: with 10
    // left, 10 bytes are refused, while 9 leave 1 for the LF.
    if (line.size() + take > kMaxHeadLine || take >= budget)
      co_return base::fail(BaseError::message("http: request line/header too long"));
    line.append(kept.begin(), lf);
    budget -= take;
    // No LF yet: the piece is already in line, so the kept bytes are dropped and the next pass
    // refills.
    if (lf == kept.end()) {
      in.consume(take);
      continue;
    }
    in.consume(take + 1);
    --budget;
    // Done on the joined line, so a CR and LF that came in separate reads are still handled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
}

namespace {

io::Task<Result<HeaderList>> read_header_lines(io::PrefixedConn& in, std::size_t& budget, const char* too_many,
                                               rt::ByteBudget::Hold* hold = nullptr) {
  HeaderList headers;
  for (;;) {
    auto line = co_await read_line(in, budget, hold);
    if (!line) co_return base::fail(std::move(line.error()));
    // Tested before the count, so a head with exactly kMaxHeaders headers passes and only one more
    // is refused.
    if (line->empty()) co_return headers;
    if (headers.size() == kMaxHeaders) co_return base::fail(BaseError::message(too_many));
    auto header = http1::parse_header_line(*line);
    if (!header) co_return base::fail(std::move(header.error()));
    headers.push_back(std::move(*header));
  }
}

}  // namespace

io::Task<Result<RequestHead>> read_request_head(io::PrefixedConn& in, rt::ByteBudget* bytes_in_flight) {
  std::size_t budget = kMaxHeadBytes;
  rt::ByteBudget::Hold hold(bytes_in_flight);
  // What is kept already (a mixed port's first read, a pipelined request)
  // is held by this head as much as what its reads bring.
  if (!hold.add(in.held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
  auto line = co_await read_line(in, budget, &hold);
  if (!line) co_return base::fail(std::move(line.error()));
  auto head = http1::parse_request_line(*line);
  if (!head) co_return base::fail(std::move(head.error()));
  auto headers = co_await read_header_lines(in, budget, "http: too many headers", &hold);
  if (!headers) co_return base::fail(std::move(headers.error()));
  head->headers = std::move(*headers);
  co_return std::move(*head);
}

io::Task<Result<ResponseHead>> read_response_head(io::PrefixedConn& in) {
  std::size_t budget = kMaxHeadBytes;
  // No hold is passed, so a response head is bound only by its own limits.
  auto line = co_await read_line(in, budget);
  if (!line) co_return base::fail(std::move(line.error()));
  auto head = http1::parse_status_line(*line);
  if (!head) co_return base::fail(std::move(head.error()));
  auto headers = co_await read_header_lines(in, budget, "http: too many response headers");
  if (!headers) co_return base::fail(std::move(headers.error()));
  head->headers = std::move(*headers);
  co_return std::move(*head);
}

}  // namespace vexa::inbound
