// The datagrams of one UDP session inside one VMess stream. Plain: the
// request names the one destination and every datagram is one chunk.
// XUDP: the request is a Mux one without address and every datagram is an
// XUDP frame naming its peer, so one session reaches any destination.
#pragma once

#include <memory>
#include <string>

#include "base/buffer.hpp"
#include "base/socks_addr.hpp"
#include "io/conn.hpp"
#include "net/fair_lock.hpp"
#include "outbound/stream_packet_readiness.hpp"
#include "proto/muxcool/xudp.hpp"

namespace vexa::outbound::vmess {

// Reads wait for the stream first and only then take a buffer, so a
// session idle between replies holds none (the same for XudpPacketConn).
class VmessPacketConn final : public io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn>,
                              public StreamPacketReadiness {
 public:
  // `conn` hands out one chunk per read; `max_datagram` is the most one
  // chunk carries.
  VmessPacketConn(io::SharedStreamConn conn, base::SocksAddr remote, std::size_t max_datagram)
      : ForwardingConnBase(std::move(conn)), remote_(std::move(remote)), max_datagram_(max_datagram) {}

  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  // A datagram for any other destination is dropped and reported sent.
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;

  io::Task<base::Result<>> wait_packet_readable() override { return wait_stream_readable(*inner_); }
  base::Result<> close() override;

 private:
  base::SocksAddr remote_;
  std::size_t max_datagram_;
  net::FairLock write_lock_;
};

// XUDP frames over a stream; `layer` names the protocol in its errors
// ("<layer> xudp encode: ...", "<layer> xudp decode: ...").
class XudpPacketConn final : public io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn>,
                             public StreamPacketReadiness {
 public:
  XudpPacketConn(io::SharedStreamConn conn, base::SocksAddr remote, proto::xudp::GlobalId global_id, std::string layer)
      : ForwardingConnBase(std::move(conn)),
        remote_(std::move(remote)),
        global_id_(global_id),
        layer_(std::move(layer)) {}

  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;

  // Ready at once while a whole frame, or bytes the decoder refuses, are
  // already buffered.
  io::Task<base::Result<>> wait_packet_readable() override;
  base::Result<> close() override;

 private:
  io::Task<base::Result<std::pair<base::Bytes, base::SocksAddr>>> read_frame();
  // Stream bytes appended to pending_ from one read into a pooled vector.
  io::Task<base::Result<>> read_more();

  base::SocksAddr remote_;
  proto::xudp::GlobalId global_id_;
  std::string layer_;
  net::FairLock write_lock_;
  bool new_sent_ = false;  // under the write lock
  net::FairLock read_lock_;
  // Under the read lock: stream bytes not decoded yet, a pooled vector given
  // back whenever it empties.
  base::Bytes pending_;
};

}  // namespace vexa::outbound::vmess
