// The Trojan stream and its UDP packet connection. The stream puts the
// request header in front of its first write; the packet connection reads
// and writes the UDP frames of a UDP ASSOCIATE stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "net/fair_lock.hpp"
#include "outbound/conn.hpp"
#include "outbound/stream_packet_readiness.hpp"

namespace vexa::outbound::trojan {

// The request header goes out with the first write, alone when that write
// is empty (the dial sends it so before handing the stream on). A header
// write that fails leaves the stream broken: part of it may be on the wire,
// so every later operation fails with that first error.
class TrojanConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  // `password_field`: the 56 hex digits; `addr`: the target in SOCKS5 form.
  TrojanConn(io::StreamConnPtr inner, std::string_view password_field, std::uint8_t command, base::Bytes addr);

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(io::Buffer& buf) override;
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(io::Buffer buf) override;

  bool header_sent() const { return header_sent_.load(std::memory_order_acquire); }
  // The stream beneath, for the packet connection's frames.
  io::StreamConn& inner() { return *inner_; }

 private:
  std::optional<base::BaseError> broken() const;

  base::Bytes header_;  // the whole request header
  std::atomic<bool> header_sent_{false};
  mutable std::mutex broken_mutex_;
  std::optional<base::BaseError> broken_;
};

// The frames of a UDP ASSOCIATE stream. read_packet delivers one frame per
// call: one longer than 8192 bytes is "packet invalid", one larger than the
// buffer's room fails short_buffer (read past, so the next frame is whole);
// after a framing error (a cut or invalid frame) every later read fails
// with it. wait_read_packet reads a frame whole, whatever its length.
// Writes are serialised, so frames of two datagrams never interleave;
// after close every read and write fails closed, those waiting too.
class TrojanPacketConn final : public io::PacketConn, public StreamPacketReadiness {
 public:
  explicit TrojanPacketConn(std::shared_ptr<TrojanConn> conn);

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override;
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override;

  io::Task<Result<>> wait_packet_readable() override { return wait_stream_readable(*conn_); }

  Result<> close() override;
  std::optional<io::SocketAddr> local_addr() const override { return conn_->local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return conn_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return conn_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return conn_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return conn_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  struct Head {
    base::SocketAddr source;
    std::size_t length = 0;
  };
  // The next frame's head; on failure the stream is off the frames' bounds.
  // `named`: a failed read is the step's text instead of the stream's error.
  io::Task<Result<Head>> read_head(bool named);
  io::Task<Result<SocksAddr>> read_framed(io::Buffer& buf);

  std::shared_ptr<TrojanConn> conn_;
  // A router holds thousands of idle sessions: a lock that is never
  // contended is one word, where a semaphore keeps queue blocks.
  net::FairLock reading_;
  net::FairLock writing_;
  std::atomic<bool> closed_{false};
  std::optional<base::BaseError> read_broken_;  // under reading_
};

// The destination in SOCKS5 form for the packet connection's frames: an
// address as ATYP 1 or 4 (IPv4-mapped as 1), a name as ATYP 3; none for a
// name over 255 bytes.
std::optional<base::Bytes> frame_addr_of(const SocksAddr& dest);

}  // namespace vexa::outbound::trojan
