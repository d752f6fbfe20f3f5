/*
 * Builds raw IP/UDP packets from replies and feeds them to the device's write queue. The writer
 * task pulls one reply at a time, has it built into a packet and waits for the sink to take it
 * before pulling the next, so a full queue holds the source back. A reply that cannot be built
 * costs only itself, while a failed send ends the task.
 */
#include "tun/udp_reply.hpp"

#include "log/log.hpp"
#include "proto/ip/packet.hpp"

namespace vexa::tun {

namespace {

constexpr std::size_t kReplyIpv4Header = 20;
constexpr std::size_t kReplyIpv6Header = 40;
constexpr std::size_t kReplyUdpHeader = 8;

// Network byte order, high byte first: 1052 (0x041C) is stored as 04 1C. Higher bits are cut off,
// so callers check the range first.
void put_be16(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

base::IoError invalid_reply(std::string text) {
  return base::IoError::with_message(base::IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

std::expected<base::Bytes, base::IoError> build_udp_reply_packet(const UdpReply& reply) {
  const bool v6 = reply.source.ip.is_v6();
  if (v6 != reply.destination.ip.is_v6()) return std::unexpected(invalid_reply("src or destination type unmatch"));
  const std::size_t header = v6 ? kReplyIpv6Header : kReplyIpv4Header;
  const std::size_t udp_len = kReplyUdpHeader + reply.payload.size();
  // The IPv4 total length counts its own header, the IPv6 payload length does not. The largest
  // payload is therefore 65507 bytes over IPv4 and 65527 over IPv6.
  if (udp_len > 0xFFFF || (!v6 && header + udp_len > 0xFFFF))
    return std::unexpected(invalid_reply("udp reply payload too large"));
  // Zero filling matters: fields not written below stay 0, and both checksums are computed while
  // their own field is still 0.
  base::Bytes packet(header + udp_len, 0);
  std::uint8_t* ip = packet.data();
  const auto src = proto::ip::address_bytes(reply.source.ip);
  const auto dst = proto::ip::address_bytes(reply.destination.ip);
  if (v6) {
    ip[0] = 0x60;
    put_be16(ip + 4, udp_len);
    ip[6] = 17;
    ip[7] = kUdpReplyHopLimit;
    std::copy(src.begin(), src.end(), ip + 8);
    std::copy(dst.begin(), dst.end(), ip + 24);
  } else {
    ip[0] = 0x45;
    put_be16(ip + 2, header + udp_len);
    ip[6] = 0x40;  // don't fragment
    ip[8] = kUdpReplyHopLimit;
    ip[9] = 17;
    std::copy(src.begin(), src.end(), ip + 12);
    std::copy(dst.begin(), dst.end(), ip + 16);
    // Must follow the other header writes, since the sum covers them all.
    put_be16(ip + 10, proto::ip::ipv4_header_checksum(base::ConstByteSpan(ip, header), header));
  }
  std::uint8_t* udp = ip + header;
  put_be16(udp, reply.source.port);
  put_be16(udp + 2, reply.destination.port);
  put_be16(udp + 4, udp_len);
  std::copy(reply.payload.begin(), reply.payload.end(), udp + kReplyUdpHeader);
  // Comes last because it covers the ports, the length and the payload, plus both addresses.
  put_be16(udp + 6, proto::ip::udp_checksum(base::ConstByteSpan(udp, udp_len), src, dst));
  return packet;
}

io::Task<std::expected<void, base::IoError>> run_udp_writer(std::shared_ptr<UdpReplySource> replies,
                                                            std::shared_ptr<ReplyPacketSink> sink,
                                                            FailureSlotPtr slot) {
  bool logged_invalid = false;
  for (;;) {
    auto reply = co_await replies->next();
    if (!reply) co_return std::expected<void, base::IoError>{};
    // Replies without payload are dropped with no warning and do not use up the one-time log.
    if (reply->payload.empty()) continue;
    auto packet = build_udp_reply_packet(*reply);
    if (!packet) {
      if (!logged_invalid) {
        log::emit_log_str(log::LogLevel::Warning, "[TUN] discarding invalid UDP reply packet");
        logged_invalid = true;
      }
      continue;
    }
    if (auto sent = co_await sink->send(std::move(*packet)); !sent) {
      // Recorded before the error is moved into the result on the next line.
      slot->record("tun-udp-writer", sent.error());
      co_return std::unexpected(std::move(sent.error()));
    }
  }
}

}  // namespace vexa::tun
