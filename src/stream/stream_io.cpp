#include "stream/stream_io.hpp"

#include "proto/socks5.hpp"

namespace vexa::stream {

io::Task<Result<>> read_full(io::StreamRead& in, base::ByteSpan out) {
  std::size_t filled = 0;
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

using proto::socks5::kAtypDomain;
using proto::socks5::kAtypIpv4;
using proto::socks5::kAtypIpv6;
using proto::socks5::kMaxAddrLen;
using proto::socks5::kReplyAddressNotSupported;
using proto::socks5::socks_error;

io::Task<Result<Bytes>> read_addr(io::StreamRead& in, base::ByteSpan scratch) {
  if (scratch.size() < kMaxAddrLen) co_return base::fail(BaseError::message("short buffer"));
  if (auto r = co_await read_full(in, scratch.first(1)); !r) co_return base::fail(std::move(r.error()));
  std::size_t len = 0;
  switch (scratch[0]) {
    case kAtypIpv4:
      len = 7;
      break;
    case kAtypIpv6:
      len = 19;
      break;
    case kAtypDomain:
      if (auto r = co_await read_full(in, scratch.subspan(1, 1)); !r) co_return base::fail(std::move(r.error()));
      len = std::size_t{scratch[1]} + 4;
      break;
    default:
      co_return base::fail(socks_error(kReplyAddressNotSupported));
  }
  const std::size_t have = scratch[0] == kAtypDomain ? 2 : 1;
  if (auto r = co_await read_full(in, scratch.subspan(have, len - have)); !r) co_return base::fail(std::move(r.error()));
  co_return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len));
}

}  // namespace socks5
}  // namespace vexa::stream
