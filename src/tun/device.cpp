/*
 * Opens a Linux TUN interface, or adopts a descriptor already given, and moves IP packets through
 * it in batches. Opening configures the interface, learns from the kernel whether frames carry a
 * virtio header, and sizes the buffers to match. That framing then steers both directions: a plain
 * frame is one packet, while a virtio frame read may be split over several slots and packets
 * written may be merged first. Reads and writes are tried at once and wait for readiness only when
 * the kernel would block. The read buffer and the merge writer are shared per device, so there
 * should be at most one receive and one batch write in progress.
 */
#include "tun/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "base/wire.hpp"
#include "proto/virtio/gro.hpp"

namespace vexa::tun {

namespace asio = boost::asio;
namespace virtio = proto::virtio;
using base::IoErrorKind;

namespace {

// UDP segmentation offload (kernel 6.2): newer than the headers of the
// older C libraries this builds against.
constexpr unsigned kTunFlagUso4 = 0x20;
constexpr unsigned kTunFlagUso6 = 0x40;

// A descriptor closed when it goes, unless handed on.
class OwnedFd {
 public:
  // A negative number means that nothing is owned. A move leaves -1 behind, so a descriptor has
  // one closer at a time.
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the descriptor or pass it on.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

template <class Cidr, std::size_t N>
std::expected<Cidr, std::string> parse_cidr(std::string_view text, std::string_view field, int family,
                                            unsigned max_prefix) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected("invalid " + std::string(field) + " " + std::string(text) + ": missing '/'");
  // inet_pton needs a terminated string, which a view into the middle of the text is not, hence
  // the copy.
  const std::string address(text.substr(0, slash));
  Cidr out;
  if (::inet_pton(family, address.c_str(), out.address.data()) != 1)
    return std::unexpected("invalid " + std::string(field) + " " + std::string(text) + ": invalid " +
                           (family == AF_INET ? "IPv4" : "IPv6") + " address syntax");
  const std::string_view written = text.substr(slash + 1);
  const auto value = base::parse_prefix_length(written);
  if (!value)
    return std::unexpected("invalid " + std::string(field) + " prefix " + std::string(written) + ": " +
                           std::string(value.error()));
  if (*value > max_prefix)
    return std::unexpected("invalid " + std::string(field) + " prefix " + std::string(written) +
                           ": must be <= " + std::to_string(max_prefix));
  out.prefix = *value;
  return out;
}

IoError os_error() { return IoError::last_os_error(); }

// A request naming the device, its name copied in (known to fit).
ifreq named_request(const std::string& name) {
  ifreq request{};
  // The request starts zeroed and at most 15 of the 16 bytes are filled, so the name stays
  // terminated.
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  return request;
}

sockaddr inet4_sockaddr(const std::array<std::uint8_t, 4>& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = 0;
  std::memcpy(&in.sin_addr, address.data(), 4);
  sockaddr out{};
  // The ioctl structure holds a generic sockaddr, which has the same size as sockaddr_in on Linux.
  // Copying the bytes avoids reading one type through a pointer to the other.
  std::memcpy(&out, &in, sizeof(in));
  return out;
}

// The IPv6 address request of SIOCSIFADDR on an AF_INET6 socket (the
// kernel's in6_ifreq; the C library does not declare it).
struct In6Ifreq {
  // The kernel reads these bytes directly, so the field order and widths must stay as they are.
  in6_addr ifr6_addr;
  std::uint32_t ifr6_prefixlen;
  std::int32_t ifr6_ifindex;
};

}  // namespace

std::array<std::uint8_t, 4> Inet4Cidr::netmask() const {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. A prefix of 24
  // shifts by 8 and gives 0xFFFFFF00, stored in network order as 255.255.255.0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  std::array<std::uint8_t, 4> out{};
  base::wire::store_be32(out, mask);
  return out;
}

std::expected<Inet4Cidr, std::string> parse_inet4_address(std::string_view text) {
  return parse_cidr<Inet4Cidr, 4>(text, "inet4_address", AF_INET, 32);
}

std::expected<Inet6Cidr, std::string> parse_inet6_address(std::string_view text) {
  return parse_cidr<Inet6Cidr, 16>(text, "inet6_address", AF_INET6, 128);
}

std::string OffloadUnavailable::message() const {
  // Without a source error the cause is taken to be the missing header flag. With one, its text is
  // shown; the name of the failed operation appears in debug() alone.
  if (!source_) return "tun offload unavailable (no IFF_VNET_HDR)";
  return "tun offload unavailable (" + source_->message() + ")";
}

std::string OffloadUnavailable::debug() const {
  return "OffloadUnavailable { op: " + base::debug_quote(op_) +
         ", source: " + (source_ ? "Some(" + source_->debug() + ")" : std::string("None")) + " }";
}

// Everything a device owns. The descriptor closes the TUN handle and control closes the
// configuration socket, so dropping the state releases both.
struct TunDevice::State {
  State(asio::any_io_executor ex, int fd) : descriptor(std::move(ex), fd) {}

  std::string name;
  bool adopted = false;
  std::uint32_t mtu = 0;
  asio::posix::stream_descriptor descriptor;
  OwnedFd control;
  bool vnet_hdr = false;
  virtio::ByteOrder order = virtio::host_order();
  std::uint32_t gso_max_size = 0;
  // Atomic because switch_gro_off may change them while another thread is starting a batch.
  std::atomic<bool> tcp_gro{true};
  std::atomic<bool> udp_gro{true};
  base::Bytes read_buffer;
  // Set exactly when vnet_hdr is true; write_batch relies on that and dereferences it unchecked
  // once past the plain path.
  std::optional<virtio::GroWriter> writer;  // only in virtio framing
  TunDeviceStats stats;

  int fd() { return descriptor.native_handle(); }
};

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TunDevice::~TunDevice() = default;

const std::string& TunDevice::name() const { return state_->name; }
bool TunDevice::vnet_hdr() const { return state_->vnet_hdr; }
std::uint32_t TunDevice::gso_max_size() const { return state_->gso_max_size; }
bool TunDevice::tcp_gro() const { return state_->tcp_gro.load(); }
bool TunDevice::udp_gro() const { return state_->udp_gro.load(); }
const TunDeviceStats& TunDevice::stats() const { return state_->stats; }
int TunDevice::native_handle() const { return state_->descriptor.native_handle(); }

void TunDevice::switch_gro_off() {
  // A batch takes both switches when it starts, so this affects later batches and not one whose
  // packets are already prepared.
  state_->tcp_gro = false;
  state_->udp_gro = false;
}

TunDeviceSummary TunDevice::summary() const {
  return {state_->name, state_->adopted, state_->vnet_hdr, tcp_gro(), udp_gro(), state_->mtu, state_->gso_max_size};
}

// A new interface is created and configured step by step; an adopted one skips that and joins
// where the descriptor is made non-blocking. Until the state takes the TUN descriptor, the local
// owners close everything on an early return, and an interface that is not persistent vanishes
// with its descriptor.
IoResult<std::shared_ptr<TunDevice>> TunDevice::open(asio::any_io_executor ex, const TunDeviceConfig& config) {
  const bool gso = config.offload;
  // An MTU of 65535 is kept, while 65536 or more is replaced by 9000.
  const std::uint32_t mtu = config.mtu >= 65536 ? 9000 : config.mtu;
  auto wrapped = [&](IoErrorKind kind, const std::string& cause) {
    return std::unexpected(IoError::with_message(kind, "open tun device '" + config.name +
                                                           "' (fd=" + std::to_string(config.fd) +
                                                           ") gso=" + (gso ? "true" : "false") + ": " + cause));
  };
  auto wrapped_os = [&](const IoError& e) { return wrapped(e.kind(), e.message()); };

  OwnedFd tun;
  OwnedFd control;
  std::string name = config.name;
  // Descriptor 0 counts as not given, so adoption needs a positive number.
  const bool adopted = config.fd > 0;
  std::optional<Inet6Cidr> inet6;
  if (adopted) {
    // Ownership passes here: if a later step fails, the caller's descriptor is closed too.
    tun = OwnedFd(config.fd);
    control = OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) return wrapped(IoErrorKind::InvalidInput, "invalid file descriptor");
  } else {
    // Parsed before the device node is opened, so a bad IPv4 address fails without creating an
    // interface.
    auto inet4 = parse_inet4_address(config.inet4_address);
    if (!inet4) return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, inet4.error()));
    // The kernel reads the name as a C string and would silently stop at an embedded zero byte,
    // opening a device of another name.
    if (const auto nul = config.name.find('\0'); nul != std::string::npos)
      return wrapped(IoErrorKind::InvalidInput, "nul byte found in provided data at position: " + std::to_string(nul));
    if (config.name.size() > IFNAMSIZ - 1) return wrapped(IoErrorKind::InvalidInput, "device tun name too long");
    tun = OwnedFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun) return wrapped_os(os_error());
    ifreq request = named_request(config.name);
    // IFF_NO_PI drops the packet information prefix, so a plain frame is just the IP packet.
    // IFF_VNET_HDR puts a virtio header before each frame.
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (gso ? IFF_VNET_HDR : 0));
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) return wrapped_os(os_error());
    // The kernel writes back the name it chose, so a pattern such as "tun%d" becomes "tun0". The
    // requests below must use this name and not the configured one.
    name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    control = OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) return wrapped_os(os_error());
    struct Step {
      unsigned long op;
      sockaddr address;
    };
    // The address goes first because setting it makes the kernel derive a default netmask, which
    // would overwrite one set earlier.
    const Step steps[] = {{SIOCSIFADDR, inet4_sockaddr(inet4->address)},
                          {SIOCSIFNETMASK, inet4_sockaddr(inet4->netmask())}};
    for (const auto& step : steps) {
      // The address, MTU and flags share one union inside ifreq, so the request is rebuilt before
      // each use to leave no bytes of the last one.
      request = named_request(name);
      request.ifr_addr = step.address;
      if (::ioctl(control.get(), step.op, &request) != 0) return wrapped_os(os_error());
    }
    request = named_request(name);
    request.ifr_mtu = static_cast<int>(mtu);
    if (::ioctl(control.get(), SIOCSIFMTU, &request) != 0) return wrapped_os(os_error());
    request = named_request(name);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return wrapped_os(os_error());
    // The current flags are read first and added to, because the set call replaces the whole group
    // and would otherwise clear the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return wrapped_os(os_error());
  }
  // Reads and writes here must fail with EAGAIN when nothing can be done; on a blocking descriptor
  // they would hold up the executor's thread. Adopted descriptors get this as well.
  const int flags = ::fcntl(tun.get(), F_GETFL);
  if (flags < 0 || ::fcntl(tun.get(), F_SETFL, flags | O_NONBLOCK) != 0) return wrapped_os(os_error());

  if (!adopted && !config.inet6_address.empty()) {
    auto parsed = parse_inet6_address(config.inet6_address);
    if (!parsed) return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, parsed.error()));
    inet6 = *parsed;
  }
  // An adopted device skipped the length check above and its name comes straight from the
  // configuration, so the limit is applied here for both routes.
  if (name.size() >= IFNAMSIZ)
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "interface name too long"));

  ifreq got{};
  // The framing is decided by what the kernel reports and not by what was asked for, since an
  // adopted descriptor may have been set up either way. A descriptor that is not a TUN device
  // fails here.
  if (::ioctl(tun.get(), TUNGETIFF, &got) != 0) return std::unexpected(os_error());
  const bool vnet_hdr = (got.ifr_flags & IFF_VNET_HDR) != 0;

  if (inet6) {
    if (name.find('\0') != std::string::npos)
      return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "TUN name contains NUL"));
    // The IPv6 request identifies the interface by index and has no field for a name. Index 0
    // means that no such interface exists.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::unexpected(os_error());
    if (inet6->prefix > 128 || index > static_cast<unsigned>(INT32_MAX))
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidInput, "invalid Linux TUN IPv6 prefix or interface index"));
    // The socket's family selects how SIOCSIFADDR is read: the IPv4 control socket would take this
    // structure for an ifreq.
    const OwnedFd control6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control6) return std::unexpected(os_error());
    In6Ifreq request{};
    std::memcpy(&request.ifr6_addr, inet6->address.data(), 16);
    request.ifr6_prefixlen = inet6->prefix;
    request.ifr6_ifindex = static_cast<std::int32_t>(index);
    if (::ioctl(control6.get(), SIOCSIFADDR, &request) != 0) return std::unexpected(os_error());
  }

  // From here the stream descriptor owns the handle, and the error returns below close it by
  // dropping the state.
  auto state = std::make_unique<State>(ex, tun.release());
  // Marked once here: otherwise the first wait marks it, writing the
  // descriptor object while the other side's first wait may do the same.
  boost::system::error_code ignored;
  state->descriptor.non_blocking(true, ignored);
  state->name = name;
  state->adopted = adopted;
  // Zero marks the MTU as unknown: the configured value is not applied to an adopted device.
  state->mtu = adopted ? 0 : mtu;
  state->control = std::move(control);
  state->vnet_hdr = vnet_hdr;
  state->gso_max_size = config.gso_max_size;

  if (!vnet_hdr && gso) {
    std::fprintf(stderr, "vexa-tun-linux: device '%s' lacks IFF_VNET_HDR; falling back to plain mode\n", name.c_str());
  } else if (vnet_hdr && gso) {
    // TCP offload is requested on its own first, and its failure ends the open. UDP is tried
    // afterwards as an extra, so a kernel without it still gets TCP.
    if (::ioctl(state->fd(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      auto offload = std::make_shared<const OffloadUnavailable>("TUNSETOFFLOAD(TCP)", os_error());
      return std::unexpected(IoError::with_object(IoErrorKind::Unsupported, std::move(offload)));
    }
    // Each call replaces the whole offload set, so the TCP flags are repeated. If UDP segmentation
    // is refused, only UDP merging is turned off.
    if (::ioctl(state->fd(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | kTunFlagUso4 | kTunFlagUso6) != 0) {
      // Saved before printing, since the output call may change errno.
      const IoError e = os_error();
      std::fprintf(stderr, "vexa-tun-linux: UDP offload not available on '%s': %s\n", name.c_str(),
                   e.message().c_str());
      state->udp_gro = false;
    }
  }
  // The size matters to the merge writer, which exists in virtio framing alone, so plain devices
  // are not held to the range of 1 to 65536.
  if (vnet_hdr && (config.gso_max_size < 1 || config.gso_max_size > 65536))
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "GSO staging shape exceeds the fixed Linux bounds"));
  // Room for one largest frame and its header, because a TUN read returns one frame and drops what
  // does not fit. The lower bound of 1 takes effect in plain framing alone, as 0 was refused above
  // for the other.
  state->read_buffer.assign(std::max<std::size_t>(config.gso_max_size, 1) + virtio::kHeaderLen, 0);
  if (vnet_hdr) {
    state->writer.emplace(config.gso_max_size, kBatchCapacity);
  }
  return std::shared_ptr<TunDevice>(new TunDevice(std::move(state)));
}

namespace {

using WaitType = asio::posix::stream_descriptor::wait_type;

// One non-blocking read or write, retried after EINTR and after readiness
// when it would block. The count, or the OS error.
template <class Step>
io::Task<IoResult<std::size_t>> until_done(asio::posix::stream_descriptor& descriptor, WaitType wait, Step step) {
  for (;;) {
    const ssize_t n = step();
    if (n >= 0) co_return static_cast<std::size_t>(n);
    // Copied at once, before another call can overwrite errno.
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) co_return std::unexpected(IoError::from_errno(code));
    auto [ec] = co_await descriptor.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    // A cancelled wait ends the operation as Interrupted, so closing or cancelling the descriptor
    // cannot leave the loop waiting again.
    if (ec == asio::error::operation_aborted) co_return std::unexpected(IoError::from_kind(IoErrorKind::Interrupted));
    // Other wait errors come back from the next step as they are.
  }
}

// One frame, written with one call: the virtio header (none in plain
// framing) and the packet gathered from where they are.
io::Task<IoResult<>> write_frame(TunDevice::State& s, base::ConstByteSpan header, base::ConstByteSpan packet) {
  const int fd = s.fd();
  // The kernel takes each write call as one complete frame, so header and packet go out together;
  // two writes would be seen as two frames. The casts are needed because iovec is also used for
  // reading, while writev does not modify the data.
  const iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                          {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  // With no header the first part is skipped and one part is written; otherwise both are.
  const int first = header.empty() ? 1 : 0;
  auto n =
      co_await until_done(s.descriptor, WaitType::wait_write, [&] { return ::writev(fd, parts + first, 2 - first); });
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) co_return std::unexpected(IoError::with_message(IoErrorKind::WriteZero, "tun write wrote zero bytes"));
  // The remainder cannot be sent later, as the kernel would take it for a new frame, so a short
  // count is an error and the frame is not counted.
  if (*n < header.size() + packet.size())
    co_return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "short write to the tun device"));
  s.stats.write_frames.fetch_add(1, std::memory_order_relaxed);
  co_return IoResult<>{};
}

}  // namespace

// Tries a read first and waits only on WouldBlock. Readiness is just a hint, so the loop reads
// again after each wait and may wait once more.
io::Task<IoResult<std::size_t>> TunDevice::recv_batch(std::span<PacketSlot> slots) {
  for (;;) {
    auto received = try_recv_batch(slots);
    if (received || received.error().kind() != IoErrorKind::WouldBlock) co_return received;
    auto [ec] = co_await state_->descriptor.async_wait(WaitType::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::unexpected(IoError::from_kind(IoErrorKind::Interrupted));
    // Other wait errors come back from the next read as they are.
  }
}

// Performs one read, which is one frame, and returns how many slots it filled. An empty queue
// comes back as a WouldBlock error, which recv_batch turns into a wait.
IoResult<std::size_t> TunDevice::try_recv_batch(std::span<PacketSlot> slots) {
  State& s = *state_;
  if (s.read_buffer.empty() || slots.empty())
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "tun receive requires a read buffer and output slots"));
  // Cleared before the read so that slots left unfilled, also after an error, do not show the
  // lengths of an earlier batch.
  for (auto& slot : slots) slot.len = 0;
  // Counts attempts, including those that find nothing to read; recv_packets grows only after
  // delivery.
  s.stats.recv_calls.fetch_add(1, std::memory_order_relaxed);
  const int fd = s.fd();
  ssize_t n = -1;
  do {
    n = ::read(fd, s.read_buffer.data(), s.read_buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  if (n == 0) return std::size_t{0};
  const base::ByteSpan read(s.read_buffer.data(), static_cast<std::size_t>(n));
  std::expected<std::size_t, virtio::VirtioGsoError> delivered = 0;
  if (!s.vnet_hdr) {
    // A plain frame holds one packet and goes whole into the first slot. If that slot is too small
    // the frame is lost, since the read has already taken it from the queue.
    if (slots[0].storage.size() < read.size()) {
      delivered = std::unexpected(
          virtio::VirtioGsoError::with_count(virtio::VirtioGsoError::Kind::OutputSlotTooSmall, read.size()));
    } else {
      std::memcpy(slots[0].storage.data(), read.data(), read.size());
      slots[0].len = read.size();
      delivered = 1;
    }
  } else {
    // A large segment is split here, so one read can fill several slots; too few or too small
    // slots come back as an error.
    delivered = virtio::deliver_frame(read, s.order, slots);
  }
  if (!delivered) {
    return std::unexpected(IoError::with_object(
        IoErrorKind::InvalidData, std::make_shared<const virtio::VirtioGsoError>(std::move(delivered.error()))));
  }
  s.stats.recv_packets.fetch_add(*delivered, std::memory_order_relaxed);
  return *delivered;
}

// The packet spans must stay valid until the task finishes. Writing stops at the first error, and
// frames sent before it stay sent, so a failed batch may be partly delivered.
io::Task<IoResult<>> TunDevice::write_batch(std::span<const ConstByteSpan> packets) {
  State& s = *state_;
  s.stats.write_submitted.fetch_add(packets.size(), std::memory_order_relaxed);
  if (!s.vnet_hdr) {
    for (const auto packet : packets) {
      // Checked packet by packet, so those ahead of an empty one have already been written when
      // the error is returned.
      if (packet.empty())
        co_return std::unexpected(
            IoError::with_message(IoErrorKind::InvalidData, "empty packet in a plain write batch"));
      auto written = co_await write_frame(s, {}, packet);
      if (!written) co_return written;
    }
    co_return IoResult<>{};
  }
  virtio::GroWriter& writer = *s.writer;
  // Plans the whole batch before the first write, so a batch that cannot be prepared sends
  // nothing. Both switches are read once, and the entries stay in the writer across the
  // suspensions below.
  if (auto ready = writer.prepare(packets, {s.tcp_gro.load(), s.udp_gro.load()}); !ready)
    co_return std::unexpected(ready.error());
  s.stats.write_merged.fetch_add(writer.merged(), std::memory_order_relaxed);
  for (const auto& entry : writer.entries()) {
    // Lives in this coroutine's frame, so it remains valid while write_frame waits for the
    // descriptor.
    std::array<std::uint8_t, virtio::kHeaderLen> header;
    virtio::encode_header(entry.header, header, s.order);
    auto written = co_await write_frame(s, header, writer.staged(entry.slot));
    if (!written) co_return written;
  }
  co_return IoResult<>{};
}

TunDeviceOpen tun_device_opener(asio::any_io_executor ex) {
  // The executor is copied into the function, which can therefore outlive the call that made it.
  // Open errors are moved to the heap to fit the general error type.
  return [ex](const TunDeviceConfig& config) -> std::expected<OpenedTunDevice, base::ErrorPtr> {
    auto device = TunDevice::open(ex, config);
    if (!device) return std::unexpected(std::make_shared<const IoError>(std::move(device.error())));
    OpenedTunDevice opened;
    // The name and framing are read before the device pointer is moved away on the last
    // assignment.
    opened.name = (*device)->name();
    opened.vnet_hdr = (*device)->vnet_hdr();
    opened.device = std::move(*device);
    return opened;
  };
}

}  // namespace vexa::tun
