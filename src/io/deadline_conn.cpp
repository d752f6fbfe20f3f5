#include "io/deadline_conn.hpp"

namespace vexa::io {

namespace {

using StreamKept = DeadlineReader<Result<std::size_t>>::Kept;
using PacketKept = DeadlineReader<Result<SocksAddr>>::Kept;

Task<StreamKept> read_in_background(SharedStreamConn inner, std::size_t room) {
  base::Bytes bytes(room);
  auto r = co_await inner->read(bytes);
  if (!r) co_return StreamKept{{}, 0, base::fail(r.error())};
  const auto n = std::min(*r, room);
  bytes.resize(n);
  co_return StreamKept{std::move(bytes), 0, n};
}

Task<PacketKept> receive_in_background(SharedPacketConn inner) {
  auto r = co_await inner->wait_read_packet();
  if (!r) co_return PacketKept{{}, 0, base::fail(r.error())};
  auto data = r->first.data();
  // The received buffer goes back to its pool when `r` ends here.
  co_return PacketKept{base::Bytes(data.begin(), data.end()), 0, std::move(r->second)};
}

}  // namespace

// read into a slice: kept bytes go to its front.
struct DeadlineConn::SliceRead {
  using R = Result<std::size_t>;
  ShareableStream& inner;
  ByteSpan out;

  Task<R> direct() { return inner->read(out); }
  bool empty_room() const { return out.empty(); }
  R no_room() const { return 0; }
  Task<StreamKept> background() { return read_in_background(inner.share(), out.size()); }
  R take(StreamKept& kept) {
    const auto n = kept.take_into(out);
    if (!kept.has_rest() && !kept.outcome) return base::fail(kept.outcome.error());
    return n;  // 0 when the background read met the end of the stream
  }
};

// read_buffer: kept bytes are appended to the buffer's free space.
struct DeadlineConn::BufferRead {
  using R = Result<>;
  ShareableStream& inner;
  Buffer& buf;

  Task<R> direct() { return inner->read_buffer(buf); }
  bool empty_room() const { return buf.free_len() == 0; }
  R no_room() const { return {}; }
  Task<StreamKept> background() { return read_in_background(inner.share(), buf.free_len()); }
  R take(StreamKept& kept) {
    const auto n = kept.take_into(buf.free_bytes());
    buf.extend(n);
    if (kept.has_rest() || n > 0) return {};
    if (!kept.outcome) return base::fail(kept.outcome.error());
    return base::fail(BaseError::eof());
  }
};

DeadlineConn::DeadlineConn(ShareableStream inner, RuntimePtr runtime)
    : TransparentStreamConn(std::move(inner)), reader_(std::move(runtime)) {}

Task<Result<std::size_t>> DeadlineConn::read(ByteSpan out) { return reader_.read(SliceRead{inner_, out}); }

Task<Result<>> DeadlineConn::read_buffer(Buffer& buf) { return reader_.read(BufferRead{inner_, buf}); }

namespace {

Task<Result<>> ready_now() { co_return Result<>{}; }

}  // namespace

// Not a coroutine: an idle relay direction over this wrapper waits in the
// inner connection's wait alone, with no frame of this layer above it.
Task<Result<>> DeadlineConn::wait_readable() {
  if (!reader_.idle()) return ready_now();
  return inner_->wait_readable();
}

bool DeadlineConn::raw_now() const { return reader_.idle() && !reader_.deadline_armed(); }

Result<> DeadlineConn::close() {
  return reader_.close([this] { return inner_->close(); });
}

Result<> DeadlineConn::set_read_deadline(OptDuration d) {
  return reader_.set_read_deadline(d, [this](OptDuration v) { return inner_->set_read_deadline(v); });
}

// read_packet: a kept packet is copied into the free space; what does not
// fit is dropped, as a datagram socket drops it.
struct DeadlinePacketConn::IntoBufferRead {
  using R = Result<SocksAddr>;
  const SharedPacketConn& inner;
  Buffer& buf;

  Task<R> direct() { return inner->read_packet(buf); }
  bool empty_room() const { return false; }
  R no_room() const { return base::fail(BaseError::short_buffer()); }  // never used
  Task<PacketKept> background() { return receive_in_background(inner); }
  R take(PacketKept& kept) {
    buf.extend(kept.take_into(buf.free_bytes()));
    kept.offset = kept.bytes.size();
    return std::move(kept.outcome);
  }
};

// wait_read_packet: a kept packet is handed over as a buffer of its own.
struct DeadlinePacketConn::WaitRead {
  using R = Result<std::pair<Buffer, SocksAddr>>;
  const SharedPacketConn& inner;

  Task<R> direct() { return inner->wait_read_packet(); }
  bool empty_room() const { return false; }
  R no_room() const { return base::fail(BaseError::short_buffer()); }  // never used
  Task<PacketKept> background() { return receive_in_background(inner); }
  R take(PacketKept& kept) {
    if (!kept.outcome) return base::fail(kept.outcome.error());
    R r = std::pair{Buffer::from_bytes(std::move(kept.bytes)), std::move(*kept.outcome)};
    kept = PacketKept{};
    return r;
  }
};

DeadlinePacketConn::DeadlinePacketConn(SharedPacketConn inner, RuntimePtr runtime)
    : ForwardingConnBase(std::move(inner)), reader_(std::move(runtime)) {}

Task<Result<SocksAddr>> DeadlinePacketConn::read_packet(Buffer& buf) {
  return reader_.read(IntoBufferRead{inner_, buf});
}

Task<Result<std::pair<Buffer, SocksAddr>>> DeadlinePacketConn::wait_read_packet() {
  return reader_.read(WaitRead{inner_});
}

Result<> DeadlinePacketConn::close() {
  return reader_.close([this] { return inner_->close(); });
}

Result<> DeadlinePacketConn::set_read_deadline(OptDuration d) {
  return reader_.set_read_deadline(d, [this](OptDuration v) { return inner_->set_read_deadline(v); });
}

}  // namespace vexa::io
