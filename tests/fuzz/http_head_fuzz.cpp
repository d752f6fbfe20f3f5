// Fuzz target of the HTTP head reader: request heads read one after the
// other from the same bytes, as a kept-alive connection reads them, and a
// response head. Any bytes give heads within the line, header and size
// limits or an error (without a fault the sanitizer sees), and what a head
// leaves unread is read next.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "inbound/http_head.hpp"

namespace {

namespace asio = boost::asio;
using vexa::base::Result;

void check(bool ok) {
  if (!ok) std::abort();
}

// The fuzz bytes as a stream, handed out in reads of at most `chunk`
// bytes so that lines and heads split across reads; writes are dropped.
class BytesConn final : public vexa::io::StreamConn {
 public:
  BytesConn(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}

  vexa::io::Task<Result<std::size_t>> read(vexa::base::ByteSpan out) override {
    if (offset_ == size_) co_return vexa::base::fail(vexa::base::BaseError::eof());
    const std::size_t n = std::min({out.size(), size_ - offset_, chunk_});
    std::memcpy(out.data(), data_ + offset_, n);
    offset_ += n;
    co_return n;
  }
  vexa::io::Task<Result<>> read_buffer(vexa::base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return vexa::base::fail(n.error());
    buf.extend(*n);
    co_return Result<>{};
  }
  vexa::io::Task<Result<std::size_t>> write(vexa::base::ConstByteSpan in) override { co_return in.size(); }
  vexa::io::Task<Result<>> write_buffer(vexa::base::Buffer) override { co_return Result<>{}; }
  Result<> close() override { return {}; }
  std::optional<vexa::base::SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<vexa::base::SocketAddr> remote_addr() const override { return std::nullopt; }
  Result<> set_deadline(vexa::io::OptDuration) override { return {}; }
  Result<> set_read_deadline(vexa::io::OptDuration) override { return {}; }
  Result<> set_write_deadline(vexa::io::OptDuration) override { return {}; }
  vexa::io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

void check_headers(const vexa::inbound::HeaderList& headers) {
  check(headers.size() <= vexa::inbound::kMaxHeaders);
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers.entries()) {
    bytes += name.size() + value.size();
    // Lines end at their line feed; a lone CR inside a line stays in it.
    check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  check(bytes <= vexa::inbound::kMaxHeadBytes);
}

asio::awaitable<void> read_heads(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  using namespace vexa::inbound;
  {
    ReadAheadConn in(std::make_unique<BytesConn>(data, size, chunk));
    // Each head takes at least one line feed, so the loop ends.
    for (std::size_t heads = 0; heads <= size; ++heads) {
      auto head = co_await read_request_head(in);
      if (!head) break;
      check(head->method.size() + head->target.size() < kMaxHeadLine);
      check_headers(head->headers);
    }
  }
  ReadAheadConn in(std::make_unique<BytesConn>(data, size, chunk));
  if (auto head = co_await read_response_head(in)) {
    check_headers(head->headers);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size.
  const std::size_t chunk = 1 + data[0] % 64 * (data[0] >= 128 ? 256 : 1);
  asio::io_context ctx;
  asio::co_spawn(ctx, read_heads(data + 1, size - 1, chunk), asio::detached);
  ctx.run();
  return 0;
}
