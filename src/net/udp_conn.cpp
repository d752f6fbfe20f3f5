#include "net/udp_conn.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/bound_socket.hpp"
#include "net/endpoint.hpp"
#include "net/socket_util.hpp"

namespace vexa::net {

using Udp = asio::ip::udp;

namespace {
// Datagrams moved by one recvmmsg or sendmmsg; longer batches are split.
constexpr std::size_t kBatchLimit = 32;
// A coalesced run: the kernel takes at most 64 segments a send, and the
// run is one UDP datagram to it until it cuts it (an IPv4 datagram's
// payload at most). Datagrams one call carries at most, over all its runs.
constexpr std::size_t kRunSegments = 64;
constexpr std::size_t kRunBytes = 65507;
constexpr std::size_t kRunDatagrams = 256;

// What a kernel that cannot cut runs here answers to any send while the
// socket has a segment size: no checksum offload on older kernels or a
// transform on the route (EIO), a size above the route's mtu or checksums
// turned off (EINVAL), or no support at all.
bool run_refused(int error_number) {
  return error_number == EIO || error_number == EINVAL || error_number == EMSGSIZE || error_number == ENOPROTOOPT ||
         error_number == EOPNOTSUPP;
}
}  // namespace

Result<std::size_t> NetPacketConn::try_read_many(std::span<Received> slots) {
  std::size_t filled = 0;
  for (Received& slot : slots) {
    auto got = try_read_from(slot.buf);
    if (!got) break;
    if (!*got) {
      if (filled > 0) break;  // reported by the next call
      return base::fail(got->error());
    }
    slot.size = (*got)->first;
    slot.source = (*got)->second;
    ++filled;
  }
  return filled;
}

Result<std::size_t> NetPacketConn::try_write_many(std::span<const Outgoing> packets) {
  std::size_t sent = 0;
  for (const Outgoing& p : packets) {
    auto n = try_write_to(p.buf, p.dest);
    if (!n) {
      if (sent > 0) break;
      return base::fail(n.error());
    }
    if (*n == 0) break;
    ++sent;
  }
  return sent;
}

RuntimeUdpConn::RuntimeUdpConn(Udp::socket socket)
    : local_(local_address(socket.native_handle())), socket_(std::move(socket)), fd_(socket_.native_handle()) {
  prepare_for_waits(socket_);
}

std::unique_ptr<RuntimeUdpConn> RuntimeUdpConn::create(Udp::socket socket) {
  return std::unique_ptr<RuntimeUdpConn>(new RuntimeUdpConn(std::move(socket)));
}

Result<> RuntimeUdpConn::close() {
  // The port goes now, not when the last waiting reader lets go.
  if (!close_.is_closed()) release_bound_address(fd_);
  close_.close();
  return {};
}

std::optional<SocketAddr> RuntimeUdpConn::local_addr() const {
  if (local_) return local_;
  return local_address(fd_);
}

std::optional<Result<std::pair<std::size_t, SocketAddr>>> RuntimeUdpConn::receive_step(io::ByteSpan buf) {
  // MSG_TRUNC makes the kernel report the datagram's own length, so a cut
  // one is told apart from one that just filled the buffer.
  const int flags = MSG_DONTWAIT | (allow_cut_.load(std::memory_order_relaxed) ? 0 : MSG_TRUNC);
  for (;;) {
    Udp::endpoint source;
    socklen_t len = 0;
    std::optional<Result<std::size_t>> n = syscall_step([&] {
      len = static_cast<socklen_t>(source.capacity());
      return ::recvfrom(fd_, buf.data(), buf.size(), flags, source.data(), &len);
    });
    if (!n) return std::nullopt;
    if (!*n) return base::fail(n->error());
    if (**n > buf.size()) {
      oversized_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    source.resize(len);
    return std::pair{**n, from_endpoint(source)};
  }
}

// Plain functions handing back guarded_io's task: one coroutine frame less
// on every waiting read. Whatever the step needs is captured by value.
io::Task<Result<std::pair<std::size_t, SocketAddr>>> RuntimeUdpConn::read_from(io::ByteSpan buf) {
  return guarded_io<std::pair<std::size_t, SocketAddr>>(
      &close_, read_deadline_.instant(), [this, buf] { return receive_step(buf); },
      socket_readiness(socket_, Udp::socket::wait_read));
}

io::Task<Result<>> RuntimeUdpConn::wait_readable() {
  // A zero-length peek reports a waiting datagram (or a pending error)
  // without taking it; the reactor reports only datagrams that come later.
  // It runs here, when called, and the wait is interruptible_wait's task
  // itself: an idle reader holds that one frame. Nothing suspends between
  // the peek and the start of the wait, and this socket's events are taken
  // only by the thread running the caller, so a datagram that comes between
  // them is reported to the wait. Once a wait has ended, the caller's own
  // non-blocking read finds out: one system call less for every datagram a
  // reader waits for.
  if (close_.is_closed()) return settled(base::fail(BaseError::closed()));
  std::optional<Result<std::size_t>> n =
      syscall_step([this] { return ::recv(fd_, nullptr, 0, MSG_DONTWAIT | MSG_PEEK); });
  if (n) return settled(*n ? Result<>{} : Result<>(base::fail(n->error())));
  return interruptible_wait(&close_, read_deadline_.instant(), socket_readiness(socket_, Udp::socket::wait_read));
}

void RuntimeUdpConn::wake_readable_waits() {
  // Writes wake too; they look again and wait anew.
  close_.wake_all();
}

std::optional<Result<std::pair<std::size_t, SocketAddr>>> RuntimeUdpConn::try_read_from(io::ByteSpan buf) {
  if (close_.is_closed()) return base::fail(BaseError::closed());
  return receive_step(buf);
}

io::Task<Result<std::size_t>> RuntimeUdpConn::write_to(io::ConstByteSpan buf, SocketAddr addr) {
  const Udp::endpoint dest = to_udp(addr);
  co_return co_await guarded_io<std::size_t>(
      &close_, write_deadline_.instant(), [&] { return send_step(buf, dest); },
      socket_readiness(socket_, Udp::socket::wait_write));
}

Result<std::size_t> RuntimeUdpConn::try_write_to(io::ConstByteSpan buf, const SocketAddr& addr) {
  if (close_.is_closed()) return base::fail(BaseError::closed());
  // A full send buffer is not an error here: the caller drops the datagram.
  std::optional<Result<std::size_t>> n = send_step(buf, to_udp(addr));
  return n ? *n : Result<std::size_t>(0);
}

std::optional<Result<std::size_t>> RuntimeUdpConn::send_step(io::ConstByteSpan buf, const Udp::endpoint& dest) {
  const auto send = [&] {
    int error_number = 0;
    auto n = syscall_step(io::keeping_errno(
        error_number, [&] { return ::sendto(fd_, buf.data(), buf.size(), MSG_DONTWAIT, dest.data(), dest.size()); }));
    return std::pair{n, error_number};
  };
  if (!coalesce_.load(std::memory_order_relaxed)) return send().first;
  // While sends are coalesced the socket cuts any longer than its size.
  std::lock_guard lock(segment_mutex_);
  if (coalesce_.load(std::memory_order_relaxed) && buf.size() > segment_ && !set_segment(buf.size()) &&
      !stop_coalescing())
    return base::fail(BaseError::closed());
  auto [n, error_number] = send();
  if (n && !*n && segment_ != 0 && run_refused(error_number)) {
    if (!stop_coalescing()) return base::fail(BaseError::closed());
    return send().first;
  }
  return n;
}

Result<std::size_t> RuntimeUdpConn::try_read_many(std::span<Received> slots) {
  if (close_.is_closed()) return base::fail(BaseError::closed());
  const std::size_t n = std::min(slots.size(), kBatchLimit);
  std::array<mmsghdr, kBatchLimit> headers{};
  std::array<iovec, kBatchLimit> vectors{};
  std::array<Udp::endpoint, kBatchLimit> sources;
  for (std::size_t i = 0; i < n; ++i) {
    vectors[i] = {slots[i].buf.data(), slots[i].buf.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = sources[i].data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources[i].capacity());
  }
  std::optional<Result<std::size_t>> got = syscall_step([&] {
    return static_cast<ssize_t>(::recvmmsg(fd_, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr));
  });
  if (!got) return std::size_t{0};
  if (!*got) return base::fail(got->error());
  const bool allow_cut = allow_cut_.load(std::memory_order_relaxed);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < **got; ++i) {
    if (!allow_cut && (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      oversized_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sources[i].resize(headers[i].msg_hdr.msg_namelen);
    if (kept != i) std::swap(slots[kept].buf, slots[i].buf);
    slots[kept].size = headers[i].msg_len;
    slots[kept].source = from_endpoint(sources[i]);
    ++kept;
  }
  // When every one taken was cut, 0 sends the caller to wait_readable,
  // which finds at once whatever else is waiting.
  return kept;
}

void RuntimeUdpConn::coalesce_sends() {
  // The size is set on the socket, never carried in each message: a
  // control block is one more thing a layer between us and the kernel
  // (an emulator's system calls) may pass on unread or mistranslated,
  // where an unknown option fails here, and nothing is coalesced.
  std::lock_guard lock(segment_mutex_);
  if (set_segment(0)) coalesce_.store(true, std::memory_order_relaxed);
}

bool RuntimeUdpConn::set_segment(std::size_t size) {
  const int value = static_cast<int>(size);
  if (::setsockopt(fd_, IPPROTO_UDP, UDP_SEGMENT, &value, sizeof value) != 0) return false;
  segment_ = size;
  return true;
}

bool RuntimeUdpConn::stop_coalescing() {
  coalesce_.store(false, std::memory_order_relaxed);
  return set_segment(0);
}

bool RuntimeUdpConn::fit_segment(std::span<const Outgoing> packets) {
  // The socket cuts every send longer than its size, so no datagram may
  // be longer: raised to the longest here. Lowered only where a run of a
  // smaller size begins, so that a flush's short control datagrams do not
  // move it back and forth.
  std::size_t longest = 0;
  for (const Outgoing& p : packets.first(std::min(packets.size(), kRunDatagrams)))
    longest = std::max(longest, p.buf.size());
  std::size_t wanted = segment_;
  if (longest > segment_) {
    wanted = longest;
  } else if (packets.size() > 1 && packets[0].buf.size() == packets[1].buf.size() &&
             packets[0].dest == packets[1].dest && packets[0].buf.size() != segment_) {
    wanted = packets[0].buf.size();
  }
  return wanted == segment_ || set_segment(wanted);
}

std::optional<Result<std::size_t>> RuntimeUdpConn::write_runs(std::span<const Outgoing> packets) {
  if (!fit_segment(packets)) {
    if (stop_coalescing()) return std::nullopt;
    return base::fail(BaseError::closed());
  }
  std::array<mmsghdr, kBatchLimit> headers{};
  std::array<iovec, kRunDatagrams> vectors;
  std::array<Udp::endpoint, kBatchLimit> dests;
  std::array<std::size_t, kBatchLimit> counts{};
  std::size_t messages = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < packets.size() && messages < kBatchLimit && used < kRunDatagrams;) {
    const Outgoing& first = packets[i];
    const std::size_t size = first.buf.size();
    // The socket's size, not the first's, is where the kernel cuts: only a
    // datagram of that size starts a run; any other goes alone, uncut.
    std::size_t n = 1;
    std::size_t bytes = size;
    while (size == segment_ && size != 0 && i + n < packets.size() && n < kRunSegments && used + n < kRunDatagrams) {
      const Outgoing& next = packets[i + n];
      if (next.dest != first.dest || next.buf.size() > size || bytes + next.buf.size() > kRunBytes) break;
      bytes += next.buf.size();
      ++n;
      // A shorter one ends its run: the kernel cuts at the first's size.
      if (next.buf.size() < size) break;
    }
    for (std::size_t k = 0; k < n; ++k)
      vectors[used + k] = {const_cast<std::uint8_t*>(packets[i + k].buf.data()), packets[i + k].buf.size()};
    dests[messages] = to_udp(first.dest);
    msghdr& h = headers[messages].msg_hdr;
    h.msg_iov = &vectors[used];
    h.msg_iovlen = static_cast<decltype(h.msg_iovlen)>(n);
    h.msg_name = dests[messages].data();
    h.msg_namelen = static_cast<socklen_t>(dests[messages].size());
    counts[messages++] = n;
    used += n;
    i += n;
  }
  int error_number = 0;
  std::optional<Result<std::size_t>> sent = syscall_step(io::keeping_errno(error_number, [&] {
    return static_cast<ssize_t>(::sendmmsg(fd_, headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT));
  }));
  if (!sent) return Result<std::size_t>(0);
  if (!*sent) {
    // Only the first message's failure is reported; one behind it that
    // fails comes first in the caller's next call. A kernel that cannot
    // cut here refuses every send while the socket has a size, a lone
    // datagram's too.
    if (run_refused(error_number)) {
      if (stop_coalescing()) return std::nullopt;
      return base::fail(BaseError::closed());
    }
    return base::fail(sent->error());
  }
  std::size_t datagrams = 0;
  for (std::size_t m = 0; m < **sent; ++m) datagrams += counts[m];
  return datagrams;
}

Result<std::size_t> RuntimeUdpConn::try_write_many(std::span<const Outgoing> packets) {
  if (close_.is_closed()) return base::fail(BaseError::closed());
  std::unique_lock lock(segment_mutex_, std::defer_lock);
  if (coalesce_.load(std::memory_order_relaxed)) {
    lock.lock();
    if (coalesce_.load(std::memory_order_relaxed)) {
      if (auto sent = write_runs(packets)) return *sent;
    }
  }
  const std::size_t n = std::min(packets.size(), kBatchLimit);
  std::array<mmsghdr, kBatchLimit> headers{};
  std::array<iovec, kBatchLimit> vectors{};
  std::array<Udp::endpoint, kBatchLimit> dests;
  for (std::size_t i = 0; i < n; ++i) {
    dests[i] = to_udp(packets[i].dest);
    vectors[i] = {const_cast<std::uint8_t*>(packets[i].buf.data()), packets[i].buf.size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = dests[i].data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dests[i].size());
  }
  std::optional<Result<std::size_t>> sent = syscall_step(
      [&] { return static_cast<ssize_t>(::sendmmsg(fd_, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT)); });
  if (!sent) return std::size_t{0};
  return *sent;
}

}  // namespace vexa::net
