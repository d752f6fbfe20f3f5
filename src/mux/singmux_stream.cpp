#include "mux/singmux_stream.hpp"

#include <array>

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

}  // namespace

io::Task<base::Result<>> SingMuxResponseReader::consume_response() {
  auto guard = co_await response_lock_.lock();
  if (response_read_.load(std::memory_order_acquire)) co_return base::Result<>{};
  std::array<std::uint8_t, 1> status{};
  if (auto ok = co_await stream::read_full(*inner_, status); !ok) co_return ok;
  if (status[0] != singmux::kStatusError) {
    response_read_.store(true, std::memory_order_release);
    co_return base::Result<>{};
  }
  auto declared = co_await read_uvarint(*inner_);
  if (!declared) co_return base::fail(std::move(declared.error()));
  auto len = singmux::vstring_len(*declared);
  if (!len) co_return base::fail(std::move(len.error()));
  base::Bytes message(*len);
  if (auto ok = co_await stream::read_full(*inner_, message); !ok) co_return ok;
  co_return base::fail(singmux::remote_error(message));
}

io::Task<base::Result<std::size_t>> SingMuxResponseReader::read(base::ByteSpan out) {
  if (!response_read_.load(std::memory_order_acquire)) {
    if (auto ok = co_await consume_response(); !ok) co_return base::fail(std::move(ok.error()));
  }
  co_return co_await inner_->read(out);
}

io::Task<base::Result<>> SingMuxResponseReader::read_buffer(base::Buffer& buf) {
  return read_buffer_via_read(*this, buf);
}

io::Task<base::Result<std::size_t>> SingMuxResponseWriter::write(base::ConstByteSpan in) {
  if (response_written_.load(std::memory_order_acquire)) co_return co_await inner_->write(in);
  base::Bytes first;
  first.reserve(1 + in.size());
  first.push_back(singmux::kStatusOk);
  first.insert(first.end(), in.begin(), in.end());
  if (auto ok = co_await stream::write_all(*inner_, first); !ok) co_return base::fail(std::move(ok.error()));
  response_written_.store(true, std::memory_order_release);
  co_return in.size();
}

io::Task<base::Result<>> SingMuxResponseWriter::write_buffer(base::Buffer buf) {
  if (response_written_.load(std::memory_order_acquire)) co_return co_await inner_->write_buffer(std::move(buf));
  auto n = co_await write(buf.data());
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
