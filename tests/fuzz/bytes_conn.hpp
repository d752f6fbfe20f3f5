// The input of a fuzz target as a stream, for targets that drive the
// protocol readers: handed out in reads of at most `chunk` bytes so that
// lines and fields split across reads; what is written is kept.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/inert_stream_conn.hpp"
#include "fuzz_check.hpp"

namespace vexa::fuzz {

using base::Result;

class BytesConn final : public vexa::testing::InertStreamConn {
 public:
  BytesConn(const std::uint8_t* data, std::size_t size, std::size_t chunk, std::string* written = nullptr)
      : data_(data), size_(size), chunk_(chunk), written_(written) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override {
    if (offset_ == size_) co_return base::fail(base::BaseError::eof());
    const std::size_t n = std::min({out.size(), size_ - offset_, chunk_});
    std::memcpy(out.data(), data_ + offset_, n);
    offset_ += n;
    co_return n;
  }
  io::Task<Result<>> read_buffer(base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(n.error());
    buf.extend(*n);
    co_return Result<>{};
  }
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (written_) written_->append(reinterpret_cast<const char*>(in.data()), in.size());
    co_return in.size();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::string* written_;
  std::size_t offset_ = 0;
};

// The read size a first input byte picks: 1-64 bytes, or a multiple of 256.
inline std::size_t chunk_for(std::uint8_t selector) { return 1 + selector % 64 * (selector >= 128 ? 256 : 1); }

// An input as the stream reader targets take it: a byte picking the
// stream's read size, one picking the reader's buffer size (1-64 bytes, or
// up to 6 KiB), then the wire bytes.
struct ReaderInput {
  std::size_t chunk = 0;
  std::size_t buf_size = 0;
  base::ConstByteSpan wire;
};
inline std::optional<ReaderInput> reader_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  return ReaderInput{chunk_for(data[0]), 1 + data[1] % 64 * (data[1] >= 128 ? 97u : 1u), {data + 2, size - 2}};
}

// Reads `conn` to its end into `data` through a buffer of `size` bytes,
// checking no read claims more than it was given; the text of the failure
// that ended it, or empty at a clean end.
inline boost::asio::awaitable<std::string> read_to_end(io::StreamConn& conn, std::size_t size, std::string& data) {
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n) co_return n.error().message();
    check(*n <= buf.size());
    if (*n == 0) co_return std::string();
    data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Runs one coroutine to its end on a context of its own.
inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(task), boost::asio::detached);
  ctx.run();
}

}  // namespace vexa::fuzz
