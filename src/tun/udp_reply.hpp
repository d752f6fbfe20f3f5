// The UDP replies of the user-space stack's datagrams, written back into
// the device as whole IP packets, and the task that drains them.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "tun/failure.hpp"

namespace vexa::tun {

inline constexpr std::uint8_t kUdpReplyHopLimit = 20;

struct UdpReply {
  base::Bytes payload;
  base::SocketAddr source;       // where the reply comes from
  base::SocketAddr destination;  // the client inside the TUN
};

// One IPv4 (TTL 20, don't fragment, identification 0) or IPv6 (hop limit
// 20, flow label 0) packet of exactly its length, checksums filled in.
// Addresses of different families (IPv4-mapped counts as IPv6) and
// payloads that do not fit the length fields are InvalidData.
std::expected<base::Bytes, base::IoError> build_udp_reply_packet(const UdpReply& reply);

// The replies the stack's sockets hand back; none once closed and empty.
class UdpReplySource {
 public:
  virtual ~UdpReplySource() = default;
  virtual io::Task<std::optional<UdpReply>> next() = 0;
};

// The device's write queue as the writer sees it: waits for room, then
// takes the packet; a closed queue is BrokenPipe.
class ReplyPacketSink {
 public:
  virtual ~ReplyPacketSink() = default;
  virtual io::Task<std::expected<void, base::IoError>> send(base::Bytes packet) = 0;
};

// The body of "tun-udp-writer": success when the replies end; a failed
// send is recorded in `slot` and ends it. An unbuildable reply is dropped
// with one warning per writer.
io::Task<std::expected<void, base::IoError>> run_udp_writer(std::shared_ptr<UdpReplySource> replies,
                                                            std::shared_ptr<ReplyPacketSink> sink, FailureSlotPtr slot);

}  // namespace vexa::tun
