// Fuzz target of the HTTP head reader: request heads read one after the
// other from the same bytes, as a kept-alive connection reads them, and a
// response head. Any bytes give heads within the line, header and size
// limits or an error (without a fault the sanitizer sees), what a head
// leaves unread is read next, and a head gives back the bytes it held.
#include <cstdint>
#include <memory>

#include "bytes_conn.hpp"
#include "inbound/http_head.hpp"

namespace {

using vexa::fuzz::BytesConn;
using vexa::fuzz::check;

void check_headers(const vexa::inbound::HeaderList& headers) {
  check(headers.size() <= vexa::inbound::kMaxHeaders);
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers.entries()) {
    bytes += name.size() + value.size();
    // Lines end at their line feed; a lone CR inside a line stays in it.
    check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  check(bytes <= vexa::inbound::kMaxHeadBytes);
  const auto length = vexa::proto::http1::declared_content_length(headers);
  check(length.kind == vexa::proto::http1::DeclaredLength::Kind::Valid || length.value == 0);
}

boost::asio::awaitable<void> read_heads(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  using namespace vexa::inbound;
  {
    vexa::io::PrefixedConn in(std::make_unique<BytesConn>(data, size, chunk));
    // Small enough that long heads meet it; whatever a head ends with, it
    // gives back all it took.
    vexa::rt::ByteBudget budget(12 * 1024);
    // Each head takes at least one line feed, so the loop ends.
    for (std::size_t heads = 0; heads <= size; ++heads) {
      auto head = co_await read_request_head(in, &budget);
      check(budget.in_flight() == 0 && budget.holders() == 0);
      if (!head) break;
      check(head->method.size() + head->target.size() < kMaxHeadLine);
      check_headers(head->headers);
    }
  }
  vexa::io::PrefixedConn in(std::make_unique<BytesConn>(data, size, chunk));
  if (auto head = co_await read_response_head(in)) {
    check_headers(head->headers);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size.
  vexa::fuzz::run(read_heads(data + 1, size - 1, vexa::fuzz::chunk_for(data[0])));
  return 0;
}
