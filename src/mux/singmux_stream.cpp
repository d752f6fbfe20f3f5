#include "mux/singmux_stream.hpp"

#include <array>
#include <cstring>

#include "base/buffer.hpp"
#include "mux/stream_base.hpp"
#include "proto/singmux/codec.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux {

namespace singmux = proto::singmux;

namespace {

// A uvarint byte by byte: never a byte past its end.
io::Task<base::Result<std::uint64_t>> read_uvarint(io::StreamRead& in) {
  std::array<std::uint8_t, 10> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto ok = co_await stream::read_full(in, base::ByteSpan(bytes).subspan(i, 1)); !ok)
      co_return base::fail(ok.error());
    auto got = singmux::decode_uvarint(base::ConstByteSpan(bytes).first(i + 1));
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got) co_return (*got)->value;
  }
  co_return base::fail(base::BaseError::message("sing-mux: uvarint overflows u64"));
}

// Bytes read ahead of a stream, served before it.
class ReadAhead final : public io::StreamRead {
 public:
  ReadAhead(base::ConstByteSpan ahead, io::StreamRead& inner) : ahead_(ahead), inner_(inner) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (ahead_.empty()) co_return co_await inner_.read(out);
    const std::size_t n = std::min(out.size(), ahead_.size());
    std::memcpy(out.data(), ahead_.data(), n);
    ahead_ = ahead_.subspan(n);
    co_return n;
  }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override { return read_buffer_via_read(*this, buf); }

 private:
  base::ConstByteSpan ahead_;
  io::StreamRead& inner_;
};

}  // namespace

io::Task<base::Result<std::size_t>> SingMuxResponseReader::first_read(base::ByteSpan out) {
  {
    auto guard = response_lock_.try_lock();
    if (!guard) guard.emplace(co_await response_lock_.lock());
    if (!response_read_.load(std::memory_order_acquire)) {
      // The status and whatever came behind it in one read: the data of a
      // stream's first answer mostly shares its frame with the status.
      std::array<std::uint8_t, 1> status_only{};
      const base::ByteSpan into = out.empty() ? base::ByteSpan(status_only) : out;
      auto n = co_await inner_->read(into);
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(base::BaseError::eof());
      if (into[0] != singmux::kStatusError) {
        response_read_.store(true, std::memory_order_release);
        if (*n > 1) {
          std::memmove(into.data(), into.data() + 1, *n - 1);
          co_return *n - 1;
        }
      } else {
        ReadAhead rest(into.subspan(1, *n - 1), *inner_);
        auto declared = co_await read_uvarint(rest);
        if (!declared) co_return base::fail(std::move(declared.error()));
        auto len = singmux::vstring_len(*declared);
        if (!len) co_return base::fail(std::move(len.error()));
        base::Bytes message(*len);
        if (auto ok = co_await stream::read_full(rest, message); !ok) co_return base::fail(std::move(ok.error()));
        co_return base::fail(singmux::remote_error(message));
      }
    }
  }
  // The status came alone (or another read took it): the data is still to
  // come.
  co_return co_await inner_->read(out);
}

io::Task<base::Result<std::size_t>> SingMuxResponseReader::read(base::ByteSpan out) {
  // Past the status a read is the stream's own, without a frame of ours.
  if (response_read_.load(std::memory_order_acquire)) return inner_->read(out);
  return first_read(out);
}

io::Task<base::Result<>> SingMuxResponseReader::read_buffer(base::Buffer& buf) {
  // Past the status the stream's own, which may hand over its storage.
  if (response_read_.load(std::memory_order_acquire)) return inner_->read_buffer(buf);
  return read_buffer_via_read(*this, buf);
}

io::Task<base::Result<std::size_t>> SingMuxResponseWriter::write(base::ConstByteSpan in) {
  // Past the status a write is the stream's own, without a frame of ours.
  if (response_written_.load(std::memory_order_acquire)) return inner_->write(in);
  return first_write(in);
}

io::Task<base::Result<std::size_t>> SingMuxResponseWriter::first_write(base::ConstByteSpan in) {
  // The status in front of the data, in one write.
  base::Bytes first = base::buf::acquire(1 + in.size());
  first[0] = singmux::kStatusOk;
  std::copy(in.begin(), in.end(), first.begin() + 1);
  auto ok = co_await stream::write_all(*inner_, first);
  base::buf::release(std::move(first));
  if (!ok) co_return base::fail(std::move(ok.error()));
  response_written_.store(true, std::memory_order_release);
  co_return in.size();
}

io::Task<base::Result<>> SingMuxResponseWriter::write_buffer(base::Buffer buf) {
  if (response_written_.load(std::memory_order_acquire)) return inner_->write_buffer(std::move(buf));
  return first_write_buffer(std::move(buf));
}

io::Task<base::Result<>> SingMuxResponseWriter::first_write_buffer(base::Buffer buf) {
  auto n = co_await first_write(buf.data());
  if (!n) co_return base::fail(std::move(n.error()));
  co_return base::Result<>{};
}

io::Task<base::Result<io::StreamConnPtr>> with_stream_request(base::Result<io::StreamConnPtr> opened,
                                                              base::ConstByteSpan dest, bool udp, bool packet_addr) {
  if (!opened) co_return opened;
  const auto request = singmux::encode_stream_request(dest, udp, packet_addr);
  if (auto n = co_await (*opened)->write(request); !n) co_return base::fail(std::move(n.error()));
  co_return std::make_unique<SingMuxResponseReader>(std::move(*opened));
}

}  // namespace vexa::mux
