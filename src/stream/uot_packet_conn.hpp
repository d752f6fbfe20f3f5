// The datagrams of one UDP session carried over one stream in the
// UDP-over-TCP framing, for every outbound that tunnels UDP in a stream
// to a marker destination. Version 2 sends its request (not connect mode,
// the session's destination) once, in front of the first packet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
#include "proto/uot/uot.hpp"

namespace vexa::stream {

// The version 2 request's address, then packets; one read at a time (the
// session's reader). Writes may overlap: each packet goes out whole and in
// the order written, the request before all of them. While one write is on
// the stream the others queue behind it, up to kQueueLimit bytes; a write
// that finds the queue full waits for room, so a stream that cannot keep up
// slows its writers instead of holding their packets without bound. Every
// write ends with its packet's fate: a queued packet's write ends once the
// packet is on the stream, or with the error of the write that failed
// before it went out (nothing is sent after a failure).
class UotPacketConn final : public io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn> {
 public:
  // `request` is the session destination in SOCKS5 form; `version` as
  // configured (1 is version 1, anything else version 2).
  UotPacketConn(io::SharedStreamConn stream, base::Bytes request, std::uint8_t version);

  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

  // Queued bytes past which a write waits; a packet alone in the queue may
  // pass it.
  static constexpr std::size_t kQueueLimit = 64 * 1024;
  // Bytes queued behind the write on the stream now.
  std::size_t queued_bytes() {
    std::lock_guard lock(write_mutex_);
    return queued_.size();
  }

 private:
  // A write waiting for room in the queue, in its own frame.
  struct RoomWait;
  class Seat;
  class Turn;

  // The source and the payload's length; the payload is next on the stream.
  io::Task<base::Result<std::pair<base::SocksAddr, std::size_t>>> read_head();
  io::Task<base::Result<>> send(base::Bytes frame);
  // Writes `frame`, then every batch queued meanwhile, until the queue is
  // empty. Entered with writing_ set.
  io::Task<base::Result<>> write_on_stream(base::Bytes frame);
  // Sleeps until the next change of the write state; `lock` held on entry
  // and on return, not meanwhile.
  io::Task<> park(std::unique_lock<std::mutex>& lock, const io::WakerPtr& waker);
  void wake_writers_locked();

  base::Bytes request_;
  proto::uot::Version version_;
  std::mutex write_mutex_;
  bool request_sent_ = false;
  bool writing_ = false;
  // Frames written while another write is on the stream: batch
  // filling_batch_, sent as one. Batches up to sent_batches_ are out.
  base::Bytes queued_;
  std::uint64_t filling_batch_ = 1;
  std::uint64_t sent_batches_ = 0;
  // First come, first queued. A vector: an empty deque holds a block, and
  // a router keeps thousands of sessions whose writes never wait.
  std::vector<RoomWait*> room_waits_;
  std::vector<io::WakerPtr> sleeping_;  // woken at every change
  std::optional<base::BaseError> broken_;
};

}  // namespace vexa::stream
