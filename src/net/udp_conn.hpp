// NetPacketConn, the flat packet interface of UDP sockets (plain byte slices
// and IP socket addresses, no domain names, no pooled buffers), and
// RuntimeUdpConn, its implementation over one kernel UDP socket.
#pragma once

#include <atomic>
#include <mutex>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "io/conn.hpp"
#include "net/deadline_cell.hpp"
#include "net/socket_wait.hpp"

namespace vexa::net {

using base::SocketAddr;

class NetPacketConn : public io::ConnBase {
 public:
  // One datagram placed at the front of `buf`, and its source. A datagram
  // longer than `buf` is dropped and counted (never handed on cut), unless
  // allow_cut_datagrams was called.
  virtual io::Task<Result<std::pair<std::size_t, SocketAddr>>> read_from(io::ByteSpan buf) = 0;
  // Waits until a datagram (or an error) is waiting, under the same close
  // and read deadline rules as read_from, without taking it. Lets a reader
  // hold no buffer while it waits. Readiness may be spurious: the caller
  // reads with try_read_from and, finding nothing, waits again. Whether a
  // datagram is waiting already is looked at when called, so the caller
  // awaits the task at once.
  virtual io::Task<Result<>> wait_readable() = 0;
  // Ends every wait_readable waiting now as if a datagram had come; the
  // caller then finds none and waits anew, under the read deadline of that
  // moment. A reader whose deadline moves while it waits (the proxy layer's
  // packet read) uses it. A wait that has not yet begun waiting when this
  // runs on another thread may miss it.
  virtual void wake_readable_waits() {}
  // read_from without waiting: nullopt when no datagram is waiting.
  virtual std::optional<Result<std::pair<std::size_t, SocketAddr>>> try_read_from(io::ByteSpan buf) = 0;
  // Sends `buf` as one datagram; the count sent.
  virtual io::Task<Result<std::size_t>> write_to(io::ConstByteSpan buf, SocketAddr addr) = 0;
  // Sends at once without waiting: the count sent, 0 when the socket cannot
  // take the datagram now.
  virtual Result<std::size_t> try_write_to(io::ConstByteSpan buf, const SocketAddr& addr) = 0;

  // The batch forms, for a server answering many small datagrams: one
  // system call for several on a kernel socket. By default one call each.
  // A longer datagram than its slot is dropped as read_from drops it; the
  // slots' buffers may then be swapped so that the filled ones come first.
  struct Received {
    io::ByteSpan buf;  // filled from the front
    std::size_t size = 0;
    SocketAddr source;
  };
  struct Outgoing {
    io::ConstByteSpan buf;
    SocketAddr dest;
  };
  // The datagrams waiting now, at most one per slot, without waiting: how
  // many slots were filled (0 when none is waiting).
  virtual Result<std::size_t> try_read_many(std::span<Received> slots);
  // Sends from the front as many as the socket takes now: how many were
  // sent (fewer than given when its buffer is full).
  virtual Result<std::size_t> try_write_many(std::span<const Outgoing> packets);

  // From now on try_write_many may hand the kernel a run of equal-sized
  // datagrams to one destination (the last may be shorter) as one send,
  // which it cuts back into those datagrams below the socket: the same
  // datagrams leave, and the kernel's path above the device is walked once
  // a run instead of once a datagram. Nothing changes where the kernel
  // lacks it; a run it refuses turns it off for the socket, and the run
  // goes again one datagram a message.
  virtual void coalesce_sends() {}
  // From now on a datagram longer than the read's buffer arrives cut,
  // filling it: for a reader that tells a cut one by its length.
  virtual void allow_cut_datagrams() {}
  // Datagrams dropped so far for being longer than the read's buffer.
  virtual std::uint64_t oversized_dropped() const { return 0; }
};

using NetPacketConnPtr = std::unique_ptr<NetPacketConn>;
using SharedNetPacketConn = std::shared_ptr<NetPacketConn>;

// No lock surrounds the socket: any number of reads and writes may wait at
// once, each moving whole datagrams. close() fails them all with Closed; the
// descriptor itself is closed when the value is released.
class RuntimeUdpConn final : public WithDeadlines<NetPacketConn> {
 public:
  // Takes a bound UDP socket registered with the runtime.
  static std::unique_ptr<RuntimeUdpConn> create(asio::ip::udp::socket socket);

  Result<> close() override;
  std::optional<SocketAddr> local_addr() const override;
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  io::CloseWrite* as_close_write() override { return nullptr; }

  io::Task<Result<std::pair<std::size_t, SocketAddr>>> read_from(io::ByteSpan buf) override;
  io::Task<Result<>> wait_readable() override;
  void wake_readable_waits() override;
  std::optional<Result<std::pair<std::size_t, SocketAddr>>> try_read_from(io::ByteSpan buf) override;
  io::Task<Result<std::size_t>> write_to(io::ConstByteSpan buf, SocketAddr addr) override;
  Result<std::size_t> try_write_to(io::ConstByteSpan buf, const SocketAddr& addr) override;
  // recvmmsg and sendmmsg.
  Result<std::size_t> try_read_many(std::span<Received> slots) override;
  Result<std::size_t> try_write_many(std::span<const Outgoing> packets) override;
  // UDP_SEGMENT, when the kernel knows it.
  void coalesce_sends() override;
  void allow_cut_datagrams() override { allow_cut_.store(true, std::memory_order_relaxed); }
  std::uint64_t oversized_dropped() const override { return oversized_.load(std::memory_order_relaxed); }

 private:
  explicit RuntimeUdpConn(asio::ip::udp::socket socket);
  std::optional<Result<std::pair<std::size_t, SocketAddr>>> receive_step(io::ByteSpan buf);
  std::optional<Result<std::size_t>> send_step(io::ConstByteSpan buf, const asio::ip::udp::endpoint& dest);
  // try_write_many in runs: nullopt when the kernel refused the first run,
  // which turned coalescing off. Called with segment_mutex_ held, as are
  // the three below.
  std::optional<Result<std::size_t>> write_runs(std::span<const Outgoing> packets);
  // The socket's segment size to fit these datagrams: false when the
  // kernel refused it.
  bool fit_segment(std::span<const Outgoing> packets);
  bool set_segment(std::size_t size);
  // Coalescing off and the socket's size cleared: false when it could not
  // be, and no send is safe any more.
  bool stop_coalescing();

  std::optional<SocketAddr> local_;
  CloseFlag close_;
  std::atomic<bool> allow_cut_{false};
  std::atomic<bool> coalesce_{false};
  // The size the socket cuts longer sends at (0: none), and what keeps a
  // send from meeting a size it was not built for.
  std::mutex segment_mutex_;
  std::size_t segment_ = 0;
  std::atomic<std::uint64_t> oversized_{0};
  asio::ip::udp::socket socket_;
  int fd_;
};

}  // namespace vexa::net
