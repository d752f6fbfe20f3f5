/*
 * Turns batches of raw IP packets from the device into work for the other tasks. run_system_reader
 * owns the loop: it fills fixed slots, copies each packet into its own buffer and passes it to
 * step_packet, which parses it and branches by protocol. Outcomes that need no waiting are carried
 * out inside the step; a rewritten TCP segment comes back in the outcome and is queued by
 * push_forward, which may suspend. The shared state sits in ReaderContext, where ports the ledger
 * gives up are released from the NAT table.
 */
#include "tun_system/reader.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/wire.hpp"
#include "proto/ip/icmp.hpp"
#include "proto/ip/packet.hpp"

namespace vexa::tun_system {

namespace {

namespace ip = proto::ip;
using base::PooledBuf;

constexpr std::size_t kMinPacket = 20;
// A floor for the slot size: with an mtu of 100 each slot still holds 576 bytes.
constexpr std::size_t kMinReadBuffer = 576;
constexpr std::chrono::seconds kSweepEvery{1};
// With 128 slots a batch, at most 16 * 128 = 2048 packets are handled before the reader yields its
// thread.
constexpr std::size_t kBatchesWithoutWait = 16;

StepOutcome reader_drop(ReaderContext& ctx, DropReason reason) {
  bump(ctx.record->stats().dropped);
  return StepOutcome{.verdict = Verdict::Drop, .reason = reason, .forward = {}};
}

StepOutcome reader_malformed(ReaderContext& ctx) {
  bump(ctx.record->stats().malformed);
  return StepOutcome{.verdict = Verdict::Malformed, .reason = DropReason::None, .forward = {}};
}

// The source address tells the direction. A client segment C:50000 to D:443 that gets port 10000
// leaves as nat_source:10000 to the listener; the listener's answer goes to port 10000, and the
// entry of that port turns it into D:443 to C:50000.
StepOutcome reader_tcp(ReaderContext& ctx, PooledBuf packet, const ip::ParsedPacket& parsed) {
  const std::optional<TcpFamily>& family = parsed.is_ipv6() ? ctx.tcp_v6 : ctx.tcp_v4;
  if (!family) return reader_drop(ctx, DropReason::FamilyDisabled);
  if (parsed.is_fragment) return reader_drop(ctx, DropReason::Fragment);
  if (!parsed.tcp) return reader_drop(ctx, DropReason::ProtocolMismatch);
  if (!ip::is_forwardable_address(parsed.dst)) return reader_drop(ctx, DropReason::NotForwardable);

  base::Bytes& bytes = packet.bytes();
  // Byte 13 of the TCP header holds the flags. The check on parsed.tcp has to come first, since a
  // packet of another protocol has no such byte.
  const std::uint8_t flags = bytes[parsed.header_len + 13];
  const base::SocketAddr src{.ip = parsed.src, .port = parsed.tcp->src_port};
  const base::SocketAddr dst{.ip = parsed.dst, .port = parsed.tcp->dst_port};
  const base::SocketAddr listener{.ip = family->listener, .port = family->port};

  base::SocketAddr new_src;
  base::SocketAddr new_dst;
  std::uint16_t nat_port = 0;
  const bool from_client = src != listener;
  if (from_client) {
    auto mapped = ctx.nat->map_flow(src, dst);
    if (!mapped && mapped.error().kind == NatError::Kind::PortExhausted && ctx.ledger) {
      // Every port taken: a scan may hold them all without a reset to end
      // its flows. What nothing holds and has gone quiet makes room.
      const std::vector<std::uint16_t> idle = ctx.ledger->take_idle_unheld();
      for (std::uint16_t port : idle) ctx.nat->release(port);
      ctx.record->stats().flows_released.fetch_add(idle.size(), std::memory_order_relaxed);
      // One retry, and not when nothing was released, as the table would still be full. A second
      // failure falls through to the refusal below.
      if (!idle.empty()) mapped = ctx.nat->map_flow(src, dst);
    }
    if (!mapped) return reader_malformed(ctx);
    nat_port = *mapped;
    new_src = base::SocketAddr{.ip = family->nat_source, .port = nat_port};
    new_dst = listener;
  } else {
    nat_port = dst.port;
    // close() empties the maps, so a port looked up afterwards would be missing. Asking first
    // keeps the answers of a closing stack out of reverse_misses.
    if (ctx.nat->closed()) return reader_malformed(ctx);
    std::optional<NatEntry> entry = ctx.nat->touch(nat_port);
    if (!entry) {
      bump(ctx.record->stats().reverse_misses);
      return reader_malformed(ctx);
    }
    new_src = entry->destination;
    new_dst = entry->client;
  }
  // The rewrite works inside the packet's own header, so both new addresses must be of its IP
  // version.
  if (new_src.ip.is_v6() != parsed.is_ipv6() || new_dst.ip.is_v6() != parsed.is_ipv6()) return reader_malformed(ctx);
  if (!ip::rewrite_tcp(bytes, parsed, new_src, new_dst)) return reader_malformed(ctx);
  // The ledger hears of a segment once it has been rewritten, with the flags it arrived with; from
  // these reports it later names the ports to release.
  if (ctx.ledger) ctx.ledger->saw_packet(nat_port, from_client, flags);
  return StepOutcome{.verdict = Verdict::Forward, .reason = DropReason::None, .forward = std::move(packet)};
}

// The reply header of a datagram's answers: the client's own header turned
// around by write_back, without IP options, with TTL or hop limit 64.
void reader_reply_template(UdpDatagram& datagram, base::ConstByteSpan bytes, const ip::ParsedPacket& parsed) {
  // The 8 bytes end with the hop limit in byte 7. The payload length among them is still the
  // client's and is overwritten for each reply.
  if (parsed.is_ipv6()) {
    std::memcpy(datagram.header.data(), bytes.data(), 8);
    datagram.header[7] = ip::kReplyTtl;
    datagram.header_len = 8;
    return;
  }
  std::memcpy(datagram.header.data(), bytes.data(), ip::kIpv4HeaderLen);
  // Version 4 and a header length of 5 words, 20 bytes: client options are not copied, so the
  // length must not count them.
  datagram.header[0] = 0x45;
  // A reply may be larger than the path to the client: let the kernel
  // fragment it on the way rather than drop it.
  datagram.header[6] = 0;
  datagram.header[7] = 0;
  datagram.header[8] = ip::kReplyTtl;
  datagram.header[9] = ip::kProtoUdp;
  // 20 + 8 = 28 bytes. The UDP part stays zero here and is filled when a reply is built.
  datagram.header_len = static_cast<std::uint8_t>(ip::kIpv4HeaderLen + ip::kUdpHeaderLen);
}

StepOutcome reader_udp(ReaderContext& ctx, PooledBuf packet, const ip::ParsedPacket& parsed) {
  if (parsed.is_fragment) return reader_drop(ctx, DropReason::Fragment);
  if (parsed.protocol != ip::kProtoUdp) return reader_drop(ctx, DropReason::ProtocolMismatch);
  if (!ip::is_forwardable_address(parsed.dst)) return reader_drop(ctx, DropReason::NotForwardable);
  const base::ConstByteSpan bytes(packet.bytes());
  const base::ConstByteSpan segment = bytes.subspan(parsed.header_len);
  if (segment.size() < ip::kUdpHeaderLen) return reader_malformed(ctx);
  // The UDP length rules, not the packet's size: a segment of 40 bytes with a UDP length of 30
  // yields 22 payload bytes, and the last 10 are ignored.
  const std::uint16_t udp_len = base::wire::load_be16(segment.subspan(4));
  if (udp_len < ip::kUdpHeaderLen || udp_len > segment.size()) return reader_malformed(ctx);

  UdpDatagram datagram;
  datagram.ipv6 = parsed.is_ipv6();
  datagram.client = base::SocketAddr{.ip = parsed.src, .port = base::wire::load_be16(segment)};
  datagram.destination = base::SocketAddr{.ip = parsed.dst, .port = base::wire::load_be16(segment.subspan(2))};
  const auto payload = segment.subspan(ip::kUdpHeaderLen, udp_len - ip::kUdpHeaderLen);
  datagram.payload.assign(payload.begin(), payload.end());
  reader_reply_template(datagram, bytes, parsed);
  // Gives the buffer back before the datagram is handed on. The spans above point into it, so
  // payload and reply header must have been copied by now.
  packet = PooledBuf();
  if (!ctx.udp->try_send(datagram)) bump(ctx.record->stats().udp_queue_full);
  return StepOutcome{.verdict = Verdict::UdpDatagram, .reason = DropReason::None, .forward = {}};
}

StepOutcome reader_icmp(ReaderContext& ctx, PooledBuf packet, const ip::ParsedPacket& parsed) {
  const std::optional<base::IpAddr>& local = parsed.is_ipv6() ? ctx.icmp_v6 : ctx.icmp_v4;
  if (!local) return reader_drop(ctx, DropReason::FamilyDisabled);
  if (parsed.is_fragment) return reader_drop(ctx, DropReason::Fragment);
  if (parsed.protocol != (parsed.is_ipv6() ? ip::kProtoIcmpv6 : ip::kProtoIcmp)) {
    return reader_drop(ctx, DropReason::ProtocolMismatch);
  }
  if (!ip::is_forwardable_address(parsed.dst)) return reader_drop(ctx, DropReason::NotForwardable);
  base::Bytes& bytes = packet.bytes();
  const std::size_t message = bytes.size() - parsed.header_len;
  // The length is checked in two steps. Type and code need 2 bytes; the full header is demanded
  // further down, from echo requests alone. So a 4-byte message of another type is a
  // ProtocolMismatch drop, while a 4-byte echo request is malformed.
  if (message < 2) return reader_malformed(ctx);
  const std::uint8_t type = bytes[parsed.header_len];
  const std::uint8_t code = bytes[parsed.header_len + 1];
  const std::uint8_t echo_request = parsed.is_ipv6() ? ip::kIcmpv6EchoRequest : ip::kIcmpv4EchoRequest;
  if (type != echo_request || code != 0) return reader_drop(ctx, DropReason::ProtocolMismatch);
  if (message < ip::kIcmpHeaderLen) return reader_malformed(ctx);

  if (parsed.dst == *local) {
    if (!ip::answer_echo_in_place(bytes, parsed)) return reader_malformed(ctx);
    enqueue_reply(ctx, std::move(packet));
    return StepOutcome{.verdict = Verdict::LocalReply, .reason = DropReason::None, .forward = {}};
  }
  IcmpJob job{.packet = std::move(packet), .is_ipv6 = parsed.is_ipv6(), .destination = parsed.dst};
  if (ctx.icmp->try_push(std::move(job))) bump(ctx.record->stats().icmp_queue_full);
  return StepOutcome{.verdict = Verdict::IcmpRequest, .reason = DropReason::None, .forward = {}};
}

// Keeps one segment until the queue takes it. A full queue hands the packet back, and the loop
// tries again after the writer signals room. If the queue is closed or stop is raised, the packet
// is released unsent.
io::Task<void> push_forward(ReaderContext& ctx, StopSignal& stop, PooledBuf packet) {
  for (;;) {
    PushResult pushed = ctx.queue->push(WriteLane::A, false, std::move(packet));
    if (pushed.status == PushStatus::Pushed) {
      ctx.items->wake();
      co_return;
    }
    if (pushed.status == PushStatus::Closed) co_return;
    packet = std::move(*pushed.packet);
    co_await stop.wait_or(*ctx.space);
    if (stop.raised()) co_return;
  }
}

}  // namespace

// The protocol counter moves before the branch checks anything, so a refused TCP packet counts in
// tcp_packets and again in dropped or malformed. Under 20 bytes, the size of a bare IPv4 header,
// nothing is parsed.
StepOutcome step_packet(ReaderContext& ctx, PooledBuf packet) {
  SystemStats& stats = ctx.record->stats();
  if (packet.bytes().size() < kMinPacket) return reader_drop(ctx, DropReason::TooShort);
  auto parsed = ip::parse_ip_packet(packet.bytes());
  if (!parsed) return reader_malformed(ctx);
  switch (parsed->protocol) {
    case ip::kProtoTcp: bump(stats.tcp_packets); return reader_tcp(ctx, std::move(packet), *parsed);
    case ip::kProtoUdp: bump(stats.udp_packets); return reader_udp(ctx, std::move(packet), *parsed);
    case ip::kProtoIcmp:
    // Both ICMP numbers share a branch; reader_icmp then refuses the one that does not belong to
    // the packet's IP version.
    case ip::kProtoIcmpv6: bump(stats.icmp_packets); return reader_icmp(ctx, std::move(packet), *parsed);
    default: return reader_drop(ctx, DropReason::ProtocolMismatch);
  }
}

// Passes true where push_forward passes false: a full queue loses the packet instead of returning
// it, so callers never wait.
void enqueue_reply(ReaderContext& ctx, PooledBuf packet) {
  if (ctx.queue->push(WriteLane::A, true, std::move(packet)).status == PushStatus::Pushed) ctx.items->wake();
}

// Takes the finished ports out of the ledger, then frees them in the table, which makes them
// candidates for map_flow again. The count is of ports the ledger named, whether or not the table
// still held them.
std::size_t release_expired_flows(ReaderContext& ctx) {
  if (!ctx.ledger) return 0;
  const std::vector<std::uint16_t> ports = ctx.ledger->take_expired();
  for (std::uint16_t port : ports) {
    ctx.nat->release(port);
    bump(ctx.record->stats().flows_released);
  }
  return ports.size();
}

// The result is a success however the loop ends; failures go out through report_system_failure.
// The shared pointers are taken by value so that the objects outlive each suspension.
io::Task<base::Result<>> run_system_reader(std::shared_ptr<PacketReceiver> device, std::shared_ptr<ReaderContext> ctx,
                                           StopSignalPtr stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The UDP side and the ICMP manager learn of the reader's end through
  // their channels, however it ends.
  struct ChannelCloser {
    ReaderContext& ctx;
    ~ChannelCloser() {
      if (ctx.udp) ctx.udp->close();
      if (ctx.icmp) ctx.icmp->close();
    }
  } closer{*ctx};

  // The read slots stay where they are and each packet leaves in a buffer
  // of its own size: an MTU-sized buffer per packet would cost a clearing
  // of the whole MTU for every packet, and slots nobody writes into (an
  // idle device, short packets) are memory the process never touches.
  const std::size_t capacity = std::max<std::size_t>(ctx->mtu, kMinReadBuffer);
  auto pool = std::make_shared<base::BufPool>(2 * kReadBatch, capacity);
  // Plain new[] leaves the bytes uninitialised, whereas std::make_unique would clear them and so
  // touch them all: 128 * 9000 = 1152000 bytes at an mtu of 9000.
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kReadBatch * capacity]);
  std::vector<proto::virtio::PacketSlot> slots(kReadBatch);
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    slots[i] = proto::virtio::PacketSlot{.storage = base::ByteSpan(storage.get() + i * capacity, capacity), .len = 0};
  }
  // Starting from now puts the first sweep at least a second after the start.
  io::Duration last_sweep = ctx->ledger ? ctx->ledger->now() : io::Duration{};

  const auto executor = co_await boost::asio::this_coro::executor;
  std::size_t without_wait = 0;
  for (;;) {
    if (stop->raised()) break;
    if (without_wait == kBatchesWithoutWait) {
      // A device that always has more would keep the reader's thread from
      // everything else it runs.
      without_wait = 0;
      // Posting puts the rest of this coroutine behind the handlers already queued on the
      // executor. Stop may have been raised meanwhile, hence the second check.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      if (stop->raised()) break;
    }
    // A frame already there is taken at once; only a reader that has to
    // wait races the read with its stop signal.
    auto received = device->try_recv_batch(slots);
    // Refused frames count too, so a run of InvalidData errors also reaches the yield above.
    ++without_wait;
    if (!received && received.error().kind() == base::IoErrorKind::WouldBlock) {
      without_wait = 0;
      // Named: co_await temporaries (README).
      auto stopping = stop->wait_or_aborted();
      auto read = device->recv_batch(slots);
      // The first to finish wins and the other is cancelled: index 0 is the stop signal, index 1
      // the read. A batch that arrives together with a stop is discarded.
      auto first = co_await (std::move(stopping) || std::move(read));
      if (first.index() == 0 || stop->raised()) break;
      received = std::move(std::get<1>(first));
    }
    if (!received) {
      if (received.error().kind() == base::IoErrorKind::InvalidData) {
        // One frame the device could not take apart; the next read goes on.
        bump(ctx->record->stats().device_refused);
        continue;
      }
      report_system_failure(*ctx->record, "tun-system-reader", "reader error", received.error());
      break;
    }
    if (*received == 0) {
      report_system_failure(
          *ctx->record, "tun-system-reader", "reader EOF",
          base::IoError::with_message(base::IoErrorKind::UnexpectedEof, "tun reader EOF (device detached)"));
      break;
    }
    // Before the batch: a new flow in it may need a port an ended one
    // still holds.
    if (ctx->ledger && ctx->ledger->now() - last_sweep >= kSweepEvery) {
      // Sweeps happen when a batch arrives, not on a timer: on an idle device, ended flows keep
      // their ports until the next packet.
      last_sweep = ctx->ledger->now();
      release_expired_flows(*ctx);
    }
    const std::size_t n = std::min(*received, kReadBatch);
    for (std::size_t i = 0; i < n; ++i) {
      // Both the count and each length are capped, so a receiver that reports more than it was
      // given cannot lead the copy past a slot.
      const base::ConstByteSpan bytes = base::ConstByteSpan(slots[i].storage).first(std::min(slots[i].len, capacity));
      PooledBuf packet = pool->get(bytes.size());
      packet.bytes().assign(bytes.begin(), bytes.end());
      StepOutcome outcome = step_packet(*ctx, std::move(packet));
      // Waiting here leaves the rest of the batch in its slots, which keeps the packets in order
      // and stops further reads until the writer catches up.
      if (outcome.forward) co_await push_forward(*ctx, *stop, std::move(*outcome.forward));
    }
  }
  co_return base::Result<>{};
}

}  // namespace vexa::tun_system
