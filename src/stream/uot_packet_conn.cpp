#include "stream/uot_packet_conn.hpp"

#include <array>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream {

UotPacketConn::UotPacketConn(io::SharedStreamConn stream, base::Bytes request, std::uint8_t version)
    : ForwardingConnBase(std::move(stream)), request_(std::move(request)), version_(proto::uot::version_of(version)) {}

io::Task<base::Result<std::pair<base::SocksAddr, std::size_t>>> UotPacketConn::read_head() {
  std::array<std::uint8_t, proto::uot::kMaxCompactLen + 2> head{};
  if (auto got = co_await read_full(*inner_, base::ByteSpan(head).first(1)); !got)
    co_return base::fail(std::move(got.error()));
  auto rest = proto::uot::compact_rest_len(head[0]);
  if (!rest) co_return base::fail(std::move(rest.error()));
  std::size_t len = 1 + *rest;
  if (auto got = co_await read_full(*inner_, base::ByteSpan(head).subspan(1, *rest)); !got)
    co_return base::fail(std::move(got.error()));
  if (head[0] == proto::uot::kCompactName) {
    const std::size_t more = proto::uot::name_rest_len(head[1]);
    if (auto got = co_await read_full(*inner_, base::ByteSpan(head).subspan(len, more)); !got)
      co_return base::fail(std::move(got.error()));
    len += more;
  }
  auto source = base::SocksAddr::from_bytes(proto::uot::socks_of_compact(base::ConstByteSpan(head).first(len)));
  if (!source) co_return base::fail(std::move(source.error()));
  std::array<std::uint8_t, 2> length{};
  if (auto got = co_await read_full(*inner_, length); !got) co_return base::fail(std::move(got.error()));
  co_return std::pair{std::move(*source), std::size_t{base::wire::load_be16(length)}};
}

io::Task<base::Result<base::SocksAddr>> UotPacketConn::read_packet(io::Buffer& buf) {
  auto head = co_await read_head();
  if (!head) co_return base::fail(std::move(head.error()));
  const std::size_t len = head->second;
  if (len > buf.free_len()) {
    // Read past it so that the stream stays on the packets' bounds.
    base::Bytes drop(len);
    if (auto got = co_await read_full(*inner_, drop); !got) co_return base::fail(std::move(got.error()));
    co_return base::fail(base::BaseError::message("uot read: short buffer"));
  }
  if (auto got = co_await read_full(*inner_, buf.free_bytes().first(len)); !got)
    co_return base::fail(std::move(got.error()));
  buf.extend(len);
  co_return std::move(head->first);
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> UotPacketConn::wait_read_packet() {
  auto head = co_await read_head();
  if (!head) co_return base::fail(std::move(head.error()));
  auto buf = io::Buffer::with_size(head->second);
  if (auto got = co_await read_full(*inner_, buf.free_bytes().first(head->second)); !got)
    co_return base::fail(std::move(got.error()));
  buf.extend(head->second);
  co_return std::pair{std::move(buf), std::move(head->first)};
}

io::Task<base::Result<>> UotPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  auto socks = dest.to_bytes();
  if (!socks) co_return base::fail(std::move(socks.error()));
  auto compact = proto::uot::compact_addr(*socks);
  if (!compact) co_return base::fail(std::move(compact.error()));
  auto frame = proto::uot::encode_packet(*compact, buf.data());
  buf = io::Buffer();
  if (!frame) co_return base::fail(std::move(frame.error()));
  co_return co_await send(std::move(*frame));
}

io::Task<base::Result<>> UotPacketConn::send(base::Bytes frame) {
  {
    std::lock_guard lock(write_mutex_);
    if (broken_) co_return base::fail(*broken_);
    if (version_ == proto::uot::Version::V2 && !request_sent_) {
      request_sent_ = true;
      base::Bytes first = proto::uot::encode_request(false, request_);
      first.insert(first.end(), frame.begin(), frame.end());
      frame = std::move(first);
    }
    // Another write is on the stream: it sends this frame after its own,
    // so that frames never interleave and keep their order.
    if (writing_) {
      queued_.insert(queued_.end(), frame.begin(), frame.end());
      co_return Result<>{};
    }
    writing_ = true;
  }
  for (;;) {
    auto sent = co_await write_all(*inner_, frame);
    std::lock_guard lock(write_mutex_);
    if (!sent) {
      broken_ = sent.error();
      writing_ = false;
      queued_ = base::Bytes();
      co_return base::fail(std::move(sent.error()));
    }
    if (queued_.empty()) {
      writing_ = false;
      co_return Result<>{};
    }
    frame = std::exchange(queued_, base::Bytes());
  }
}

}  // namespace vexa::stream
