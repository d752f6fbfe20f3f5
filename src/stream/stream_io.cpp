/*
 * Moves whole spans over a stream whose single reads and writes may stop short, by looping over
 * what is left. The SOCKS5 address reader builds on the read loop: it takes the type, works out
 * the length which that type declares, then reads just the remainder.
 */
#include "stream/stream_io.hpp"

#include "proto/socks5.hpp"

namespace vexa::stream {

io::Task<Result<>> read_full(io::StreamRead& in, base::ByteSpan out) {
  std::size_t filled = 0;
  // An empty `out` succeeds without touching the stream.
  while (filled < out.size()) {
    auto n = co_await in.read(out.subspan(filled));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::eof());
    filled += *n;
  }
  co_return Result<>{};
}

io::Task<Result<>> write_all(io::StreamWrite& out, ConstByteSpan in) {
  std::size_t done = 0;
  while (done < in.size()) {
    auto n = co_await out.write(in.subspan(done));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::closed());
    done += *n;
  }
  co_return Result<>{};
}

namespace socks5 {

using proto::socks5::declared_addr_len;
using proto::socks5::kAtypDomain;
using proto::socks5::kMaxAddrLen;
using proto::socks5::kReplyAddressNotSupported;
using proto::socks5::socks_error;

io::Task<Result<Bytes>> read_addr(io::StreamRead& in, base::ByteSpan scratch) {
  if (scratch.size() < kMaxAddrLen) co_return base::fail(BaseError::message("short buffer"));
  if (auto r = co_await read_full(in, scratch.first(1)); !r) co_return base::fail(std::move(r.error()));
  // A name's length byte is part of what declares the length.
  const std::size_t have = scratch[0] == kAtypDomain ? 2 : 1;
  // The type is checked on its own first, so an unknown one fails before another byte is read and
  // before the dereference below.
  if (!declared_addr_len(scratch.first(1))) co_return base::fail(socks_error(kReplyAddressNotSupported));
  if (have == 2) {
    if (auto r = co_await read_full(in, scratch.subspan(1, 1)); !r) co_return base::fail(std::move(r.error()));
  }
  const std::size_t len = *declared_addr_len(scratch.first(have));
  // For an IPv4 address have is 1 and len is 1 + 4 + 2 = 7, so 6 bytes follow; for an 11-byte name
  // have is 2 and len is 15, so 13 follow.
  if (auto r = co_await read_full(in, scratch.subspan(have, len - have)); !r)
    co_return base::fail(std::move(r.error()));
  co_return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len));
}

}  // namespace socks5
}  // namespace vexa::stream
