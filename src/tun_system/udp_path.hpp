// The UDP side of the system stack. The kernel never sees these datagrams:
// the reader task takes each one out of the TUN packet stream as a
// UdpDatagram (payload, both addresses, a reply header made from the
// client's own header) and queues it on the UDP channel; SystemUdpSource
// hands them one by one to the TUN inbound, and the tunnel answers through
// the packet's write_back, which builds a whole IPv4 or IPv6 datagram to the
// client and queues it in the write queue's UDP lane.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
#include "net/fair_lock.hpp"
#include "tun_system/backend_channel.hpp"
#include "tun/source.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::tun_system {

class WriteQueue;

inline constexpr std::size_t kUdpChannelCapacity = 512;
inline constexpr std::size_t kReplyHeaderMax = 68;

// One datagram a client sent into the TUN device.
struct UdpDatagram {
  base::Bytes payload;
  base::SocketAddr client;
  base::SocketAddr destination;
  bool ipv6 = false;
  // IPv4: an IPv4 header and a UDP header; IPv6: the first 8 bytes of the
  // fixed header. The addresses, lengths and checksums are filled per reply.
  std::array<std::uint8_t, kReplyHeaderMax> header{};
  std::uint8_t header_len = 0;
};

using UdpChannel = BoundedChannel<UdpDatagram>;
using UdpChannelPtr = std::shared_ptr<UdpChannel>;

// Why a reply cannot be built; texts are the debug forms, as in
// "udp write_back: PayloadTooLarge { total: 65536 }".
struct UdpReplyError {
  enum class Kind : std::uint8_t { PayloadTooLarge, FamilyMismatch };
  Kind kind = Kind::FamilyMismatch;
  std::size_t total = 0;
  std::string debug() const;
};

// The reply to `datagram`'s client from `from` carrying `payload`: the
// datagram's header with the addresses, ports, lengths and checksums of the
// reply, and for IPv4 the identification `ipv4_id`. IPv4 needs an IPv4
// `from`, IPv6 an IPv6 one.
std::expected<base::Bytes, UdpReplyError> build_udp_reply(const UdpDatagram& datagram, base::ConstByteSpan payload,
                                                          const base::SocketAddr& from, std::uint16_t ipv4_id = 0);

// What write_back needs of the write side: the write queue and the writer's
// wake-up.
struct UdpReplyPath {
  std::shared_ptr<WriteQueue> queue;
  io::WakerPtr items;
};

// One datagram handed to the tunnel. Replies may be written as long as it
// lives, also after its source was closed.
class SystemUdpPacket final : public tunnel::InboundPacket {
 public:
  SystemUdpPacket(UdpDatagram datagram, UdpReplyPath path);
  // A full UDP lane loses the reply (the queue counts it) and still answers
  // success; a closed queue answers Closed.
  base::Result<> write_back(base::ConstByteSpan payload, const base::SocketAddr& from) override;
  base::ConstByteSpan data() const override { return datagram_.payload; }
  void release() override {}
  base::SocketAddr source_addr() const override { return datagram_.client; }
  const base::SocketAddr& destination() const { return datagram_.destination; }

 private:
  UdpDatagram datagram_;
  UdpReplyPath path_;
  // Each reply of the session its own identification: replies larger than
  // the way to the client are fragmented on that way, and fragments of two
  // replies must not be put together as one.
  std::atomic<std::uint16_t> next_id_;
};

// The receiving end of the UDP channel.
class SystemUdpSource final : public tun::TunUdpSource {
 public:
  SystemUdpSource(UdpChannelPtr channel, UdpReplyPath path);
  // The next datagram; Closed once the source was closed or the reader has
  // ended and the channel is drained. One receiver waits at a time.
  io::Task<std::expected<tun::ReceivedDatagram, base::BaseError>> recv() override;
  // Ends pending and later receives with Closed; always none.
  std::optional<base::BaseError> close() override;
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  UdpChannelPtr channel_;
  UdpReplyPath path_;
  net::FairLock lock_;
  std::atomic<bool> closed_{false};
  io::WakerPtr close_waker_ = io::make_waker();
};

using SystemUdpSourcePtr = std::shared_ptr<SystemUdpSource>;

}  // namespace vexa::tun_system
