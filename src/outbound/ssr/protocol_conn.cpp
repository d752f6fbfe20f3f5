#include "outbound/ssr/protocol_conn.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/log.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::ssr {

ProtocolStreamConn::ProtocolStreamConn(io::StreamConnPtr inner, proto::ssr::ProtocolPtr plugin, ProtocolSources sources)
    : ForwardingStreamConn(std::move(inner)), plugin_(std::move(plugin)), sources_(std::move(sources)) {}

std::size_t ProtocolStreamConn::take_decoded(base::ByteSpan out) {
  if (decoded_pos_ == decoded_.size()) return 0;
  const std::size_t n = std::min(out.size(), decoded_.size() - decoded_pos_);
  std::memcpy(out.data(), decoded_.data() + decoded_pos_, n);
  decoded_pos_ += n;
  // Drained: the payload's room goes too, so an idle connection keeps none.
  if (decoded_pos_ == decoded_.size()) drop_decoded();
  return n;
}

void ProtocolStreamConn::drop_decoded() {
  base::buf::release(std::move(decoded_));
  decoded_ = base::Bytes();
  decoded_pos_ = 0;
}

proto::ssr::ProtocolResult<std::size_t> ProtocolStreamConn::decode_apart(base::ConstByteSpan in) {
  if (!decoded_.empty()) return plugin_->decode_stream(decoded_, in);
  // A frame's payload is never longer than the frame, so room for all of
  // `in` takes every whole frame in it. The room is the pool's: a reused
  // vector is neither zeroed nor grown here.
  base::Bytes room = base::buf::acquire(in.size());
  std::size_t placed = 0;
  auto progress = plugin_->decode_stream_into(room, in, placed);
  room.resize(placed);
  if (placed > 0) decoded_ = std::move(room);
  else base::buf::release(std::move(room));
  if (!progress) return std::unexpected(std::move(progress.error()));
  return progress->used;
}

std::optional<proto::ssr::ProtocolError> ProtocolStreamConn::decode_span(base::ConstByteSpan in, base::ByteSpan room,
                                                                         std::size_t& used, std::size_t& placed,
                                                                         bool* stopped) {
  // Payload goes straight into the caller's room, and only what does not
  // fit it waits in decoded_ (never both: the room comes only while
  // decoded_ is drained, so the order holds).
  if (decoded_pos_ < decoded_.size()) room = {};
  std::size_t now = 0;
  auto progress = plugin_->decode_stream_into(room, in, now);
  placed += now;
  used = progress ? progress->used : 0;
  if (!progress) return std::move(progress.error());
  if (progress->room_full) {
    if (stopped != nullptr) {
      *stopped = true;
      return std::nullopt;
    }
    auto more = decode_apart(in.subspan(used));
    if (!more) return std::move(more.error());
    used += *more;
  }
  return std::nullopt;
}

base::Result<std::size_t> ProtocolStreamConn::decode(base::ConstByteSpan fresh, base::ByteSpan room,
                                                     std::size_t* held_at) {
  const std::size_t before = decoded_.size();
  std::size_t placed = 0;
  std::optional<proto::ssr::ProtocolError> refused;
  if (held_at != nullptr) *held_at = fresh.size();
  // A frame begun earlier waits in undecoded_: fresh bytes go behind it a
  // growing piece at a time until it is whole, and the rest of them are
  // decoded where they lie, so a busy stream's bytes are not all copied
  // once more behind the part-frame of the round before.
  base::ConstByteSpan rest = fresh;
  for (std::size_t piece = kJoinFirst; !undecoded_.empty() && !rest.empty() && !refused; piece *= 2) {
    const std::size_t held = undecoded_.size();
    const std::size_t joined = held + std::min(piece, rest.size());
    const base::ConstByteSpan add = rest.first(joined - held);
    undecoded_.insert(undecoded_.end(), add.begin(), add.end());
    rest = rest.subspan(add.size());
    std::size_t used = 0;
    refused = decode_span(undecoded_, room.subspan(std::min(placed, room.size())), used, placed);
    if (refused) break;
    const std::size_t kept = undecoded_.size() - used;
    if (kept < add.size()) {
      // The held frame is done: what is left of the piece lies in fresh too.
      rest = fresh.subspan(fresh.size() - rest.size() - kept);
      base::Bytes().swap(undecoded_);
    } else {
      undecoded_.erase(undecoded_.begin(), undecoded_.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
  if (!refused && undecoded_.empty()) {
    std::size_t used = 0;
    bool stopped = false;
    refused = decode_span(rest, room.subspan(std::min(placed, room.size())), used, placed,
                          held_at != nullptr ? &stopped : nullptr);
    if (!refused && stopped) *held_at = fresh.size() - rest.size() + used;
    if (!refused && !stopped) undecoded_.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
  }
  if (refused) {
    // Payload decoded by earlier rounds is still handed out; nothing of
    // this round's is.
    decoded_.resize(before);
    if (decoded_pos_ == decoded_.size()) drop_decoded();
    base::Bytes().swap(undecoded_);
    drop_held();
    read_error_ = base::BaseError::message("ssr auth protocol conn: " + refused->message);
    return base::fail(*read_error_);
  }
  return placed;
}

base::Result<std::size_t> ProtocolStreamConn::decode_held(base::ByteSpan room) {
  std::size_t at = 0;
  const base::ConstByteSpan rest = base::ConstByteSpan(held_).subspan(held_pos_);
  auto placed = decode(rest, room, &at);
  if (!placed) return placed;
  held_pos_ += at;
  // Drained: a busy server's buffer is kept for the next read (reads wait
  // for readiness first, and a wait gives it back), any other goes back.
  if (!holds_undecoded() && !keeps_for_busy_reads(held_)) drop_held();
  return placed;
}

base::Result<> ProtocolStreamConn::spill_held() {
  auto placed = decode(base::ConstByteSpan(held_).subspan(held_pos_), {});
  if (!placed) return base::fail(std::move(placed.error()));
  drop_held();
  return base::Result<>{};
}

base::Bytes ProtocolStreamConn::read_room() {
  if (keeps_for_busy_reads(held_)) {
    held_pos_ = 0;
    return std::exchange(held_, base::Bytes());
  }
  drop_held();
  return base::buf::acquire(busy_ ? kProtocolBusyReadRoom : kProtocolReadRoom);
}

void ProtocolStreamConn::drop_held() {
  if (!held_.empty()) base::buf::release(std::move(held_));
  held_ = base::Bytes();
  held_pos_ = 0;
}

io::Task<base::Result<ProtocolStreamConn::Round>> ProtocolStreamConn::read_round(base::ByteSpan room) {
  if (holds_undecoded()) {
    const std::size_t had = held_.size() - held_pos_;
    auto placed = decode_held(room);
    if (!placed) co_return base::fail(std::move(placed.error()));
    co_return Round{had, *placed};
  }
  base::Bytes scratch = read_room();
  auto n = co_await inner_->read(scratch);
  if (!n || *n == 0) {
    busy_ = false;
    base::buf::release(std::move(scratch));
    if (!n) co_return base::fail(std::move(n.error()));
    co_return Round{};
  }
  busy_ = *n == scratch.size();
  std::size_t at = 0;
  auto placed = decode(base::ConstByteSpan(scratch).first(*n), room, &at);
  if (!placed) {
    base::buf::release(std::move(scratch));
    co_return base::fail(std::move(placed.error()));
  }
  if (at < *n) {
    // Whole frames that found no room wait where they lie, for the next
    // read's room: copied nowhere meanwhile.
    scratch.resize(*n);
    held_ = std::move(scratch);
    held_pos_ = at;
  } else if (keeps_for_busy_reads(scratch)) {
    held_ = std::move(scratch);
    held_pos_ = held_.size();
  } else {
    base::buf::release(std::move(scratch));
  }
  co_return Round{*n, *placed};
}

std::size_t ProtocolStreamConn::decode_at_hand(base::ByteSpan room) {
  std::size_t placed = 0;
  if (holds_undecoded() && !read_error_ && decoded_pos_ == decoded_.size()) {
    auto got = decode_held(room);
    if (!got) return 0;
    placed += *got;
    if (holds_undecoded()) return placed;
  }
  for (int reads = 0; reads < kReadsAtHand && !read_error_ && decoded_pos_ == decoded_.size(); ++reads) {
    // No more bytes than the room still free: a frame's payload is never
    // longer than its bytes, so all that decodes fits the caller's room and
    // nothing is left held between reads.
    const std::size_t free = room.size() - placed;
    if (free < undecoded_.size() + kAtHandLeast) break;
    base::Buffer scratch = base::Buffer::with_size(std::min(kProtocolReadRoom, free - undecoded_.size()));
    if (!inner_->read_at_hand(scratch)) break;
    auto got = decode(scratch.data(), room.subspan(placed));
    if (!got) break;
    placed += *got;
  }
  return placed;
}

bool ProtocolStreamConn::read_at_hand(base::Buffer& buf) {
  const std::size_t n = take_decoded(buf.free_bytes());
  const std::size_t more = decode_at_hand(buf.free_bytes().subspan(n));
  buf.extend(n + more);
  return n + more > 0;
}

io::Task<base::Result<std::size_t>> ProtocolStreamConn::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  std::size_t n = take_decoded(out);
  for (bool read_before = false; n == 0; read_before = true) {
    if (read_error_) co_return base::fail(*read_error_);
    // A round that decoded no payload (a frame still coming) holds no
    // scratch while the inner stream is waited on.
    if (read_before) {
      drop_held();
      if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    }
    auto round = co_await read_round(out);
    if (!round) co_return base::fail(std::move(round.error()));
    if (round->read == 0) co_return std::size_t{0};
    // A room too small for the first frame's payload leaves it in decoded_.
    if (round->placed == 0 && holds_undecoded()) {
      if (auto spilled = spill_held(); !spilled) co_return base::fail(std::move(spilled.error()));
    }
    n = round->placed > 0 ? round->placed : take_decoded(out);
  }
  // A busy server's next frames are often in already: one read takes them
  // too, so that the relay writes larger chunks less often.
  co_return n + decode_at_hand(out.subspan(n));
}

io::Task<base::Result<>> ProtocolStreamConn::read_buffer(base::Buffer& buf) {
  if (buf.free_len() == 0) co_return base::Result<>{};
  auto n = co_await read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  buf.extend(*n);
  co_return base::Result<>{};
}

io::Task<base::Result<std::size_t>> ProtocolStreamConn::write(base::ConstByteSpan in) {
  const base::Bytes wire = plugin_->encode_stream(in, *sources_.rand, *sources_.clock);
  if (!wire.empty()) {
    auto sent = co_await stream::write_all(*inner_, wire);
    if (!sent) co_return base::fail(std::move(sent.error()));
  }
  co_return in.size();
}

io::Task<base::Result<>> ProtocolStreamConn::write_buffer(base::Buffer buf) {
  auto n = co_await write(buf.data());
  if (!n) co_return base::fail(std::move(n.error()));
  co_return base::Result<>{};
}

// Frames are taken here until one brings payload, so that a caller that
// takes its buffer only once this is ready holds none while a frame is
// still coming.
io::Task<base::Result<>> ProtocolStreamConn::wait_readable() {
  for (;;) {
    if (read_error_ || decoded_pos_ < decoded_.size() || holds_undecoded()) co_return base::Result<>{};
    drop_held();
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return ready;
    auto round = co_await read_round({});
    if (read_error_) continue;  // the read fails with it
    if (!round) co_return base::fail(std::move(round.error()));
    if (round->read == 0) co_return base::Result<>{};  // an end the read finds again
  }
}

ProtocolPacketConn::ProtocolPacketConn(std::unique_ptr<SsrUdpConn> inner, proto::ssr::ProtocolPtr plugin,
                                       rt::RuntimeRandPtr rand)
    : ForwardingConnBase(std::move(inner)), plugin_(std::move(plugin)), rand_(std::move(rand)) {}

std::optional<base::SocksAddr> ProtocolPacketConn::unwrap(io::Buffer& datagram) {
  auto packet = plugin_->decode_datagram(datagram.data());
  if (!packet) {
    log::emit_log(log::LogLevel::Debug, "ssr udp protocol decode: " + packet.error().message);
    return std::nullopt;
  }
  auto source = base::SocksAddr::decode_at(*packet, 0);
  if (!source) {
    log::emit_log(log::LogLevel::Debug, "ssr udp: dropped a packet: " + source.error().message());
    return std::nullopt;
  }
  // A plugin's packet is never longer than the datagram it came in: the
  // payload goes back to the end of the datagram's window.
  const base::ConstByteSpan payload = base::ConstByteSpan(*packet).subspan(source->second);
  const std::size_t cut = datagram.len() - std::min(payload.size(), datagram.len());
  datagram.advance(cut);
  std::memcpy(datagram.data().data(), payload.data(), datagram.len());
  return std::move(source->first);
}

std::optional<base::Result<std::pair<io::Buffer, base::SocksAddr>>> ProtocolPacketConn::try_read_packet() {
  for (;;) {
    auto datagram = inner_->try_receive();
    if (!datagram) return std::nullopt;
    if (!*datagram) return base::fail(std::move(datagram->error()));
    if (auto source = unwrap(**datagram)) return std::pair{std::move(**datagram), std::move(*source)};
  }
}

io::Task<base::Result<std::pair<base::Buffer, base::SocksAddr>>> ProtocolPacketConn::wait_read_packet() {
  for (;;) {
    if (auto ready = co_await wait_packet_readable(); !ready) co_return base::fail(std::move(ready.error()));
    if (auto got = try_read_packet()) co_return std::move(*got);
  }
}

io::Task<base::Result<base::SocksAddr>> ProtocolPacketConn::read_packet(base::Buffer& buf) {
  auto got = co_await wait_read_packet();
  if (!got) co_return base::fail(std::move(got.error()));
  if (buf.free_len() == 0) co_return base::fail(base::BaseError::short_buffer());
  const std::size_t n = std::min(buf.free_len(), got->first.len());
  std::memcpy(buf.free_bytes().data(), got->first.data().data(), n);
  buf.extend(n);
  co_return std::move(got->second);
}

io::Task<base::Result<>> ProtocolPacketConn::write_packet(base::Buffer buf, base::SocksAddr dest) {
  auto packet = dest.to_bytes();
  if (!packet) co_return base::fail(std::move(packet.error()));
  packet->reserve(packet->size() + buf.len());
  packet->insert(packet->end(), buf.data().begin(), buf.data().end());
  auto framed = plugin_->encode_datagram(*packet, *rand_);
  if (!framed) co_return base::fail(base::BaseError::message("ssr udp protocol encode: " + framed.error().message));
  co_return co_await inner_->send(*framed);
}

io::StreamConnPtr wrap_protocol_stream(proto::ssr::ProtocolPtr plugin, io::StreamConnPtr inner,
                                       proto::ssr::ConnectionIds ids, ProtocolSources sources) {
  if (!plugin->frames_stream()) return inner;
  plugin->attach(std::move(ids));
  return std::make_unique<ProtocolStreamConn>(std::move(inner), std::move(plugin), std::move(sources));
}

}  // namespace vexa::outbound::ssr
