// The protocol plugin at work on one connection: each write goes through
// the plugin's encode step, each read takes the inner stream's bytes
// through its decode step. The plugin is the connection's own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "io/conn.hpp"
#include "outbound/conn.hpp"
#include "outbound/ssr/udp_conn.hpp"
#include "proto/ssr/protocol.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ssr {

// What a plugin's connection draws from, shared with the outbound.
struct ProtocolSources {
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// A read takes one inner read of at most this many bytes, what one read of
// the stream cipher below brings; the buffer is the pool's for the length
// of the read only, so an idle connection holds none.
inline constexpr std::size_t kProtocolReadRoom = 65536;
// What an inner read takes while the last one filled all its room (a busy
// server, whose next bytes are most likely queued behind): one receive, and
// one wake-up of the server as its window opens, for some 256 KiB rather
// than four times 64 KiB; and a bulk download's runs of packets of one
// length, which a plugin may work several at a time, are cut by a read's
// end a quarter as often.
inline constexpr std::size_t kProtocolBusyReadRoom = 262144;

class ProtocolStreamConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  ProtocolStreamConn(io::StreamConnPtr inner, proto::ssr::ProtocolPtr plugin, ProtocolSources sources);

  // Decoded payload first; else inner reads until a whole frame is in. The
  // inner stream's end is this one's, in its form, also inside a frame. A
  // refused frame fails the read that meets it (once the payload decoded
  // before it is read) and every later one, with the same error.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  // The whole of `in` encoded and written; answers its length.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  io::Task<base::Result<>> wait_readable() override;
  // Decoded payload, then bytes read earlier but not yet decoded for want
  // of room, then what the inner stream has at hand decoded; a refused frame
  // is left for the next read, behind the payload before it.
  bool read_at_hand(base::Buffer& buf) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // Inner reads at hand decoded into `room`, a few at most, while
  // decoded_ is drained and the room has space: the payload bytes placed.
  static constexpr int kReadsAtHand = 2;
  // Less room than this is not worth a system call.
  static constexpr std::size_t kAtHandLeast = 4096;
  std::size_t decode_at_hand(base::ByteSpan room);
  std::size_t take_decoded(base::ByteSpan out);
  // decoded_ and its room given back once drained.
  void drop_decoded();
  // `in` decoded into decoded_, behind what it holds: the bytes used.
  proto::ssr::ProtocolResult<std::size_t> decode_apart(base::ConstByteSpan in);
  // One inner read through the decoder, its payload into `room` first: the
  // bytes read (0 for the inner end) and the payload placed in `room`, or
  // the error as the inner stream gave it.
  struct Round {
    std::size_t read = 0;
    std::size_t placed = 0;
  };
  io::Task<base::Result<Round>> read_round(base::ByteSpan room);
  // `in` decoded: payload into `room` while decoded_ is drained, the rest
  // behind decoded_; the bytes used and the payload placed in `room` added
  // up, or the refusal.
  // Given `stopped`, whole frames that find no room are left undecoded
  // (`used` ends before them) and it is set.
  std::optional<proto::ssr::ProtocolError> decode_span(base::ConstByteSpan in, base::ByteSpan room, std::size_t& used,
                                                       std::size_t& placed, bool* stopped = nullptr);
  // The first piece of fresh bytes put behind a held part-frame; doubled
  // while the frame is not whole.
  static constexpr std::size_t kJoinFirst = 128;
  // `fresh` decoded behind the bytes kept from earlier rounds: payload into
  // `room` (given only while decoded_ is drained), what does not fit it
  // into decoded_, an unfinished frame kept. Given `held_at`, whole frames
  // of `fresh` that find no room are left undecoded instead, from the
  // offset it is set to (else to fresh's size). Answers the bytes placed in
  // `room`; a refusal is latched and this round's payload dropped.
  base::Result<std::size_t> decode(base::ConstByteSpan fresh, base::ByteSpan room, std::size_t* held_at = nullptr);
  // The bytes of held_ not yet decoded, decoded into `room` (given only
  // while decoded_ is drained) as far as it takes them; held_ goes back
  // once drained. The payload placed, or the refusal.
  base::Result<std::size_t> decode_held(base::ByteSpan room);
  // The bytes of held_ not yet decoded, decoded into decoded_: for a room
  // too small for the first held frame's payload.
  base::Result<> spill_held();
  bool holds_undecoded() const { return held_pos_ < held_.size(); }
  // Whether `buf`, once drained, is kept for the next inner read: a buffer
  // of the busy room while the server is busy.
  bool keeps_for_busy_reads(const base::Bytes& buf) const { return busy_ && buf.size() == kProtocolBusyReadRoom; }
  // The storage for the next inner read: held_'s once drained while the
  // server is busy (a buffer of the busy room, kept rather than made anew
  // each read), else a buffer of the usual room from the pool.
  base::Bytes read_room();
  // held_ given back.
  void drop_held();

  proto::ssr::ProtocolPtr plugin_;
  ProtocolSources sources_;
  base::Bytes decoded_;
  std::size_t decoded_pos_ = 0;
  base::Bytes undecoded_;
  // An inner read's bytes whose whole frames found no room, undecoded from
  // held_pos_ on (always at a frame's start; a part-frame at their end goes
  // to undecoded_ once they are decoded, which is empty meanwhile).
  base::Bytes held_;
  std::size_t held_pos_ = 0;
  // The last inner read filled all the room it was given.
  bool busy_ = false;
  std::optional<base::BaseError> read_error_;
};

// The datagrams of one UDP session through its plugin: each packet is the
// destination's SOCKS5 address and the payload, framed by the plugin, over
// the datagram cipher. A datagram the plugin refuses, or whose address does
// not parse, is dropped (its text at debug) and the read goes on, as the
// cipher below does with its own: the tunnel would end the session on a
// read error. The readiness wait and the read without waiting reach the
// socket, so that a session's replies are taken as they arrive.
class ProtocolPacketConn final : public io::ForwardingConnBase<io::PacketConn, std::unique_ptr<SsrUdpConn>>,
                                 public outbound::PacketReadiness {
 public:
  ProtocolPacketConn(std::unique_ptr<SsrUdpConn> inner, proto::ssr::ProtocolPtr plugin, rt::RuntimeRandPtr rand);

  // The payload into the free space of `buf`, cut to it; none at all is
  // "short buffer".
  io::Task<base::Result<base::SocksAddr>> read_packet(base::Buffer& buf) override;
  io::Task<base::Result<std::pair<base::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(base::Buffer buf, base::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

  io::Task<base::Result<>> wait_packet_readable() override { return inner_->wait_readable(); }
  std::optional<base::Result<std::pair<io::Buffer, base::SocksAddr>>> try_read_packet() override;
  void wake_packet_waits() override { inner_->wake_readable_waits(); }

 private:
  // The plugin's packet in an opened datagram: its source, with the payload
  // left as the datagram buffer's window; none when the packet is dropped.
  std::optional<base::SocksAddr> unwrap(io::Buffer& datagram);

  proto::ssr::ProtocolPtr plugin_;
  rt::RuntimeRandPtr rand_;
};

// The stream of one connection through `plugin`: a plugin that frames
// nothing (origin) gives `inner` back as it is.
io::StreamConnPtr wrap_protocol_stream(proto::ssr::ProtocolPtr plugin, io::StreamConnPtr inner,
                                       proto::ssr::ConnectionIds ids, ProtocolSources sources);

}  // namespace vexa::outbound::ssr
