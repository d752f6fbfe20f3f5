// The reader task of the system stack ("tun-system-reader").
//
// It reads the TUN device in batches and decides for every packet: TCP is
// rewritten in its own buffer towards the kernel listener (a client's
// segment) or back to the client (the listener's answer) and queued for the
// writer; UDP datagrams go to the UDP side; echo requests to the device's
// own address are answered in place, the others go to the ICMP manager;
// everything else is dropped and counted. Only rewritten TCP waits for room
// in the write queue; nothing else ever holds the reader up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
#include "proto/virtio/header.hpp"
#include "tun_system/backend_channel.hpp"
#include "tun_system/backend_record.hpp"
#include "tun_system/icmp_echo.hpp"
#include "tun_system/kernel_accept_ledger.hpp"
#include "tun_system/nat_table.hpp"
#include "tun_system/udp_path.hpp"
#include "tun_system/write_queue.hpp"

namespace vexa::tun_system {

inline constexpr std::size_t kReadBatch = 128;

// The device's receive side as the reader uses it.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  // Fills slots from the first one on; the number filled, 0 at end of file.
  // An InvalidData error refused one frame (the next call goes on); any
  // other error ends the reader.
  virtual io::Task<std::expected<std::size_t, base::IoError>> recv_batch(
      std::span<proto::virtio::PacketSlot> slots) = 0;
  // As recv_batch, without waiting: WouldBlock when nothing is there (all a
  // receiver that cannot tell says).
  virtual std::expected<std::size_t, base::IoError> try_recv_batch(std::span<proto::virtio::PacketSlot>) {
    return std::unexpected(base::IoError::from_kind(base::IoErrorKind::WouldBlock));
  }
};

// One family's side of the TCP rewrite: the kernel listener's address and
// port, and the address the rewritten segments come from.
struct TcpFamily {
  base::IpAddr listener;
  std::uint16_t port = 0;
  base::IpAddr nat_source;
};

// Built by the assembly, shared by the tasks.
struct ReaderContext {
  std::shared_ptr<NatTable> nat;
  std::shared_ptr<FlowLedger> ledger;
  std::optional<TcpFamily> tcp_v4;
  std::optional<TcpFamily> tcp_v6;
  // The device's own addresses, whose echo requests the reader answers.
  std::optional<base::IpAddr> icmp_v4;
  std::optional<base::IpAddr> icmp_v6;
  std::shared_ptr<WriteQueue> queue;
  io::WakerPtr items = io::make_waker();  // fired after every push
  io::WakerPtr space = io::make_waker();  // fired by the writer after taking packets
  BackendRecordPtr record;
  std::uint32_t mtu = 9000;
  UdpChannelPtr udp;
  std::shared_ptr<IcmpJobChannel> icmp;
};

enum class Verdict : std::uint8_t { Forward, LocalReply, UdpDatagram, IcmpRequest, Drop, Malformed };
enum class DropReason : std::uint8_t { None, TooShort, Fragment, NotForwardable, ProtocolMismatch, FamilyDisabled };

// What one packet came to. `forward` holds a rewritten TCP segment the
// caller still has to queue (with back-pressure); every other outcome has
// been carried out already (queued, handed on, or released and counted).
struct StepOutcome {
  Verdict verdict = Verdict::Drop;
  DropReason reason = DropReason::None;
  std::optional<base::PooledBuf> forward;
};

// Decides one packet (its bytes are the whole vector) and moves the
// counters. Never waits.
StepOutcome step_packet(ReaderContext& ctx, base::PooledBuf packet);

// Queues a packet the reader or an ICMP session built itself (lane A,
// drops counted); wakes the writer when it was taken, else releases it.
void enqueue_reply(ReaderContext& ctx, base::PooledBuf packet);

// The reader task. Ends quietly on `stop`; a receive error or end of file
// is reported ("reader error", "reader EOF") unless `stop` was raised.
// Mappings whose flow is over are let go between batches.
io::Task<base::Result<>> run_system_reader(std::shared_ptr<PacketReceiver> device, std::shared_ptr<ReaderContext> ctx,
                                           StopSignalPtr stop);

// Lets go of the mappings the ledger says are over; their count.
std::size_t release_expired_flows(ReaderContext& ctx);

}  // namespace vexa::tun_system
