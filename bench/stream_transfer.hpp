// A volume of bytes written in 64 KiB writes and read back on the far end,
// for benchmarks that time one direction of a stream connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io/conn.hpp"
#include "stream/stream_io.hpp"

namespace vexa::bench {

inline constexpr std::size_t kTransferWrite = 64 * 1024;

// Whether all of `volume` went out.
inline io::Task<bool> send_volume(io::StreamConn& out, std::uint64_t volume) {
  std::vector<std::uint8_t> chunk(kTransferWrite, 0x5A);
  for (std::uint64_t sent = 0; sent < volume; sent += kTransferWrite) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kTransferWrite, volume - sent));
    // Bound first: GCC 12 mishandles an await inside a condition.
    auto wrote = co_await stream::write_all(out, base::ConstByteSpan(chunk).first(n));
    if (!wrote) co_return false;
  }
  co_return true;
}

// Whether all of `volume` came before the stream ended.
inline io::Task<bool> receive_volume(io::StreamConn& in, std::uint64_t volume) {
  std::vector<std::uint8_t> buf(kTransferWrite);
  for (std::uint64_t got = 0; got < volume;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

}  // namespace vexa::bench
