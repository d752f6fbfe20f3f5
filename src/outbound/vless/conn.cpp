#include "outbound/vless/conn.hpp"

#include <array>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::vless {

namespace {

// The whole window through one write of the layer (the one that carries a
// header first), the rest of a short count straight to the stream below.
io::Task<base::Result<>> write_window(io::StreamWrite& layer, io::StreamWrite& below, base::Buffer buf) {
  const base::Buffer held = std::move(buf);
  auto written = co_await layer.write(held.data());
  if (!written) co_return base::fail(std::move(written.error()));
  if (*written < held.data().size()) co_return co_await stream::write_all(below, held.data().subspan(*written));
  co_return base::Result<>{};
}

// One write of a layer whose first write puts its header in front: the
// header and the payload in one buffer, written whole; later writes go
// straight through. The header bytes are not counted.
template <class MakeFirst>
io::Task<base::Result<std::size_t>> headed_write(BrokenState& broken, std::atomic<bool>& sent, io::StreamWrite& inner,
                                                 base::ConstByteSpan in, MakeFirst make_first) {
  if (broken.broken()) co_return base::fail(broken.error());
  if (sent.load()) co_return co_await inner.write(in);
  const base::Bytes first = make_first();
  if (auto written = co_await stream::write_all(inner, first); !written)
    co_return base::fail(broken.set(std::move(written.error())));
  sent.store(true);
  co_return in.size();
}

}  // namespace

base::BaseError BrokenState::error() const {
  std::lock_guard lock(mutex_);
  return error_.value_or(base::BaseError::closed());
}

base::BaseError BrokenState::set(base::BaseError e) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(e);
  broken_.store(true);
  return *error_;
}

VlessConn::VlessConn(io::StreamConnPtr inner, proto::vless::UserId id, base::Bytes addons,
                     proto::vless::RequestTarget target)
    : ForwardingStreamConn(std::move(inner)), addons_(std::move(addons)), target_(std::move(target)), id_(id) {}

std::optional<base::BaseError> VlessConn::broken_error() const {
  if (!broken_.broken()) return std::nullopt;
  return broken_.error();
}

io::Task<base::Result<>> VlessConn::read_response() {
  std::array<std::uint8_t, proto::vless::kResponseHeadLen> head{};
  if (auto got = co_await stream::read_full(*inner_, head); !got) co_return base::fail(std::move(got.error()));
  auto len = proto::vless::response_addons_len(head);
  if (!len) co_return base::fail(std::move(len.error()));
  // The addons are never looked at: a stream that ends inside them still
  // counts as answered, and its end reaches the next read.
  std::array<std::uint8_t, 255> addons{};
  std::size_t got = 0;
  while (got < *len) {
    auto n = co_await inner_->read(base::ByteSpan(addons).subspan(got, *len - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return base::Result<>{};
}

io::Task<base::Result<>> VlessConn::ensure_response() {
  if (broken_.broken()) co_return base::fail(broken_.error());
  if (response_read_.load()) co_return base::Result<>{};
  auto read = co_await read_response();
  if (!read) co_return base::fail(broken_.set(std::move(read.error())));
  response_read_.store(true);
  co_return base::Result<>{};
}

io::Task<base::Result<std::size_t>> VlessConn::read(base::ByteSpan out) {
  if (auto ready = co_await ensure_response(); !ready) co_return base::fail(std::move(ready.error()));
  co_return co_await inner_->read(out);
}

io::Task<base::Result<>> VlessConn::read_buffer(base::Buffer& buf) {
  if (auto ready = co_await ensure_response(); !ready) co_return base::fail(std::move(ready.error()));
  co_return co_await inner_->read_buffer(buf);
}

io::Task<base::Result<std::size_t>> VlessConn::write(base::ConstByteSpan in) {
  co_return co_await headed_write(broken_, header_sent_, *inner_, in,
                                  [&] { return proto::vless::encode_request_header(id_, addons_, target_, in); });
}

io::Task<base::Result<>> VlessConn::write_buffer(base::Buffer buf) {
  co_return co_await write_window(*this, *inner_, std::move(buf));
}

io::Task<base::Result<std::size_t>> VlessServerConn::write(base::ConstByteSpan in) {
  co_return co_await headed_write(broken_, response_sent_, *inner_, in, [&] {
    base::Bytes first;
    first.reserve(proto::vless::kResponseHeadLen + in.size());
    base::WireWriter(first).u8(proto::vless::kVersion).u8(0).bytes(in);
    return first;
  });
}

io::Task<base::Result<>> VlessServerConn::write_buffer(base::Buffer buf) {
  co_return co_await write_window(*this, *inner_, std::move(buf));
}

}  // namespace vexa::outbound::vless
