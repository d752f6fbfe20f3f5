// Reject and RejectDrop: every dial succeeds at once with a connection that
// carries nothing. A rejected stream ends at its first read; with drop on, a
// reader that uses read_buffer sees the end only after 60 seconds or when
// the connection is closed, which holds a client that would otherwise retry
// at once. Rejected UDP swallows what the client sends and never answers:
// its reads wait until it is closed, so a session routed here lives out its
// idle limit instead of ending, and being routed again, at every datagram.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "io/waker.hpp"
#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"

namespace vexa::outbound {

class Reject final : public LeafAdapter {
 public:
  // `drop` alone decides the stream behaviour; the kind is only reported.
  Reject(AdapterBase base, bool drop) : LeafAdapter(std::move(base)), drop_(drop) {}

  bool drop() const { return drop_; }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;

 private:
  bool drop_;
};

// The close of a connection that never delivers anything: what its waiting
// reads wait for. Any thread may close it; every wait, also one that starts
// later, ends.
class CloseLatch {
 public:
  void close();
  bool closed() const { return state_->closed.load(std::memory_order_acquire); }
  // Completes once closed. The wait keeps the state it needs, so the
  // connection may go while the woken wait is still on its way.
  io::Task<> wait();

 private:
  struct State {
    std::atomic<bool> closed{false};
    io::WakerPtr waker = io::make_waker();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every operation completes at once: reads and writes are EOF.
class RejectConn : public io::StreamConn {
 public:
  io::Task<Result<std::size_t>> read(io::ByteSpan out) override;
  io::Task<Result<>> read_buffer(io::Buffer& buf) override;
  io::Task<Result<std::size_t>> write(io::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(io::Buffer buf) override;
  Result<> close() override { return {}; }
  std::optional<io::SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<io::SocketAddr> remote_addr() const override { return std::nullopt; }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }
};

// RejectConn, except that read_buffer first sleeps kDropDelay on the
// runtime, or until the connection is closed (dropping the pending read
// ends the wait too).
class DropConn final : public RejectConn {
 public:
  static constexpr std::chrono::seconds kDropDelay{60};
  explicit DropConn(io::RuntimePtr runtime) : runtime_(std::move(runtime)) {}
  io::Task<Result<>> read_buffer(io::Buffer& buf) override;
  Result<> close() override;

 private:
  io::RuntimePtr runtime_;
  CloseLatch closed_;
};

// Reads wait until the connection is closed and then give EOF; writes
// succeed and discard the datagram; local address 0.0.0.0:0.
class RejectPacketConn final : public io::PacketConn {
 public:
  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override;
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override;
  Result<> close() override;
  std::optional<io::SocketAddr> local_addr() const override { return io::SocketAddr{}; }
  std::optional<io::SocketAddr> remote_addr() const override { return std::nullopt; }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  CloseLatch closed_;
};

}  // namespace vexa::outbound
