// The program's handle on one Linux TUN interface.
//
// open() creates the interface through /dev/net/tun (or adopts a
// descriptor another process opened), gives it its address, netmask, MTU,
// up state and optional IPv6 address, and settles whether every packet
// crossing the descriptor carries the 10-byte virtio-net header, and with
// it kernel segmentation offload. The device then owns the read buffer that
// recv_batch() splits super-packets out of and the staging that
// write_batch() coalesces into.
//
// One reader task and one writer task may use a device at the same time:
// the read side touches only the read buffer and read readiness, the write
// side only the staging and write readiness. At most one recv_batch and one
// write_batch run at a time. The descriptor is closed when the device goes
// (adopted descriptors included), and with it the kernel removes the
// interface. An interface deleted under an open descriptor makes the next
// read fail with EBADFD (77).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/virtio/header.hpp"
#include "tun/start.hpp"

namespace vexa::tun {

using base::ConstByteSpan;
using base::IoError;
using proto::virtio::PacketSlot;

template <class T = void>
using IoResult = std::expected<T, IoError>;

struct Inet4Cidr {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix = 0;
  std::array<std::uint8_t, 4> netmask() const;
};

struct Inet6Cidr {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 0;
};

// "a.b.c.d/prefix": "invalid inet4_address {}: missing '/'", "invalid
// inet4_address {}: {}", "invalid inet4_address prefix {}: must be <= 32",
// "invalid inet4_address prefix {}: {}". The prefix may carry a leading '+'.
std::expected<Inet4Cidr, std::string> parse_inet4_address(std::string_view text);
// The same with "inet6_address" and 128.
std::expected<Inet6Cidr, std::string> parse_inet6_address(std::string_view text);

// The kernel refused TCP segmentation offload: carried inside an
// Unsupported I/O error by open().
class OffloadUnavailable final : public base::ErrorObject {
 public:
  OffloadUnavailable(std::string_view op, std::optional<IoError> source) : op_(op), source_(std::move(source)) {}
  std::string_view op() const { return op_; }
  const std::optional<IoError>& os_error() const { return source_; }
  // "tun offload unavailable (no IFF_VNET_HDR)" or "tun offload unavailable ({})".
  std::string message() const override;
  const base::ErrorObject* source() const override { return source_ ? &*source_ : nullptr; }
  std::string debug() const;

 private:
  std::string_view op_;
  std::optional<IoError> source_;
};

// Shared by the read and write paths; relaxed increments.
struct TunDeviceStats {
  std::atomic<std::uint64_t> recv_calls{0};
  std::atomic<std::uint64_t> recv_packets{0};
  std::atomic<std::uint64_t> write_submitted{0};
  std::atomic<std::uint64_t> write_merged{0};
  std::atomic<std::uint64_t> write_frames{0};
};

// What the start reports of the opened device.
struct TunDeviceSummary {
  std::string name = {};
  bool adopted = false;
  bool vnet_hdr = false;
  bool tcp_gro = false;
  bool udp_gro = false;
  std::uint32_t mtu = 0;  // as set (0 for an adopted descriptor: not touched)
  std::uint32_t gso_max_size = 0;
};

class TunDevice {
 public:
  static constexpr std::size_t kBatchCapacity = 128;

  // Creates or adopts and configures the interface, asking for offload when
  // `config.offload` is set; blocks only in system calls. Readiness waits
  // run on `ex`. Errors of the descriptor, name and
  // interface steps read "open tun device '{name}' (fd={fd}) gso={gso}:
  // {cause}"; address texts give their own messages; a refused TCP offload
  // is Unsupported carrying OffloadUnavailable. A refused UDP offload and a
  // missing IFF_VNET_HDR are no errors: one line on standard error each.
  static IoResult<std::shared_ptr<TunDevice>> open(boost::asio::any_io_executor ex, const TunDeviceConfig& config);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const;
  bool vnet_hdr() const;
  std::uint32_t gso_max_size() const;
  bool tcp_gro() const;
  bool udp_gro() const;
  TunDeviceSummary summary() const;
  const TunDeviceStats& stats() const;
  int native_handle() const;

  // One read of the descriptor (waiting for it; an aborted task unwinds
  // there), delivered as IP packets into `slots` (each
  // emptied first): the number filled, 0 at end of file. A refused virtio
  // frame is InvalidData carrying a VirtioGsoError, and the next call reads
  // the next frame. OS errors come back as they are (EBADFD once the
  // interface is gone). Dropping the call while it waits loses nothing.
  io::Task<IoResult<std::size_t>> recv_batch(std::span<PacketSlot> slots);
  // As recv_batch, without waiting: WouldBlock when no frame is there.
  IoResult<std::size_t> try_recv_batch(std::span<PacketSlot> slots);

  // Writes the packets, coalesced in virtio framing: every frame in full, or
  // the first error (the frames before it are written). Shape errors fail
  // the batch before anything is written.
  io::Task<IoResult<>> write_batch(std::span<const ConstByteSpan> packets);

  struct State;

 private:
  explicit TunDevice(std::unique_ptr<State> state);
  void switch_gro_off();  // the probe's verdict: no coalescing from now on
  friend io::Task<IoResult<>> probe_tcp_gro(TunDevice& device, std::array<std::uint8_t, 4> address);
  std::unique_ptr<State> state_;
};

// The start's device open over TunDevice::open: the device, its name and
// whether the virtio-net header is in force; errors as error objects.
TunDeviceOpen tun_device_opener(boost::asio::any_io_executor ex);

// Writes two coalescible probe segments addressed to `address` (the
// interface's own IPv4 address) through write_batch; a refused write
// switches both GRO directions off and is returned. A device in plain
// framing fails with "tcp gro probe requires the virtio gso mode".
io::Task<IoResult<>> probe_tcp_gro(TunDevice& device, std::array<std::uint8_t, 4> address);

}  // namespace vexa::tun
