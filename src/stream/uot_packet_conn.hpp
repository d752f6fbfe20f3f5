// The datagrams of one UDP session carried over one stream in the
// UDP-over-TCP framing, for every outbound that tunnels UDP in a stream
// to a marker destination. Version 2 sends its request (not connect mode,
// the session's destination) once, in front of the first packet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/uot/uot.hpp"

namespace vexa::stream {

// The version 2 request's address, then packets; one read at a time (the
// session's reader). Writes may overlap: each packet goes out whole and in
// the order written, the request before all of them.
class UotPacketConn final : public io::ForwardingConnBase<io::PacketConn, io::SharedStreamConn> {
 public:
  // `request` is the session destination in SOCKS5 form; `version` as
  // configured (1 is version 1, anything else version 2).
  UotPacketConn(io::SharedStreamConn stream, base::Bytes request, std::uint8_t version);

  io::Task<base::Result<base::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, base::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // The source and the payload's length; the payload is next on the stream.
  io::Task<base::Result<std::pair<base::SocksAddr, std::size_t>>> read_head();
  io::Task<base::Result<>> send(base::Bytes frame);

  base::Bytes request_;
  proto::uot::Version version_;
  std::mutex write_mutex_;
  bool request_sent_ = false;
  bool writing_ = false;
  base::Bytes queued_;  // frames written while another write is on the stream
  std::optional<base::BaseError> broken_;
};

}  // namespace vexa::stream
