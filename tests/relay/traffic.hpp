// Bulk traffic for relay tests: a sender of a position-dependent byte
// pattern that ends with a half-close, and a receiver that reads to the end
// of the stream and checks every byte, so that a lost, doubled or reordered
// chunk shows.
#pragma once

#include <cstdint>
#include <string>

#include "io/conn.hpp"

namespace vexa::relay::testing {

inline std::uint8_t pattern_byte(std::uint64_t position, std::uint8_t seed) {
  // 251 is prime, so no chunk size lines the pattern up with itself.
  return static_cast<std::uint8_t>((position * 7 + seed) % 251);
}

// Writes `size` pattern bytes in chunks of an odd size, then shuts the
// write direction down.
inline io::Task<base::Result<>> send_pattern(io::StreamConn& conn, std::uint64_t size, std::uint8_t seed) {
  constexpr std::size_t kChunk = 50000;
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
    base::Buffer buf = base::Buffer::with_size(n);
    base::ByteSpan room = buf.free_bytes();
    for (std::size_t i = 0; i < n; ++i) room[i] = pattern_byte(sent + i, seed);
    buf.extend(n);
    if (auto r = co_await conn.write_buffer(std::move(buf)); !r) co_return r;
    sent += n;
  }
  io::CloseWrite* cw = conn.as_close_write();
  if (!cw) co_return base::fail(base::BaseError::message("no close-write"));
  co_return co_await cw->close_write();
}

// Reads until the end of the stream; the count of bytes received, all of
// which matched the pattern, or the first read error or mismatch.
inline io::Task<base::Result<std::uint64_t>> receive_pattern(io::StreamConn& conn, std::uint8_t seed) {
  std::uint64_t received = 0;
  for (;;) {
    base::Buffer buf = base::Buffer::with_size(40000);
    if (auto r = co_await conn.read_buffer(buf); !r) {
      if (r.error().is(base::BaseError::Kind::Eof)) co_return received;
      co_return base::fail(r.error());
    }
    for (std::uint8_t byte : buf.data()) {
      if (byte != pattern_byte(received, seed)) {
        co_return base::fail(base::BaseError::message("byte " + std::to_string(received) + " differs"));
      }
      ++received;
    }
  }
}

// The count received, or the error's text, for test expectations.
inline std::string describe(const base::Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error().message();
}

}  // namespace vexa::relay::testing
