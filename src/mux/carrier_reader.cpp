#include "mux/carrier_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::mux {

CarrierReader::~CarrierReader() { drop_buffer(); }

void CarrierReader::drop_buffer() {
  if (buf_.capacity() > 0) base::buf::release(std::move(buf_));
  buf_ = {};
  pos_ = end_ = 0;
}

io::Task<std::size_t> CarrierReader::read_some(base::ByteSpan into) {
  auto n = co_await carrier_.read(into);
  if (!n) co_return std::size_t{0};
  drained_ = *n < into.size();
  co_return *n;
}

io::Task<> CarrierReader::settle() {
  if (!drained_) co_return;
  drop_buffer();
  // A failure here is the read's to report.
  (void)co_await carrier_.wait_readable();
}

io::Task<bool> CarrierReader::refill() {
  co_await settle();
  if (buf_.empty()) buf_ = base::buf::acquire(kBufferSize);
  pos_ = end_ = 0;
  end_ = co_await read_some(buf_);
  co_return end_ > 0;
}

io::Task<bool> CarrierReader::read_exact(base::ByteSpan out) {
  while (!out.empty()) {
    if (pos_ == end_) {
      // A body at least half a buffer long goes straight where it belongs.
      if (out.size() >= kBufferSize / 2) {
        co_await settle();
        const std::size_t n = co_await read_some(out);
        if (n == 0) co_return false;
        out = out.subspan(n);
        continue;
      }
      if (!co_await refill()) co_return false;
    }
    out = out.subspan(take_buffered(out));
  }
  co_return true;
}

std::size_t CarrierReader::take_buffered(base::ByteSpan out) {
  const std::size_t k = std::min(out.size(), end_ - pos_);
  if (k == 0) return 0;
  std::memcpy(out.data(), buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

io::Task<bool> CarrierReader::fill() {
  if (pos_ < end_) co_return true;
  co_return co_await refill();
}

io::Task<bool> CarrierReader::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == end_ && !co_await refill()) co_return false;
    const std::size_t k = std::min(n, end_ - pos_);
    pos_ += k;
    n -= k;
  }
  co_return true;
}

}  // namespace vexa::mux
