// The reader's shared context over real NAT table, ledger, write queue and
// channels, with a clock the test moves and a probe that refuses nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tun/failure.hpp"
#include "tun_system/reader.hpp"
#include "tun_system/writer.hpp"

namespace vexa::tun_system::test {

class StepClock final : public NatClock {
 public:
  NatDuration now() const override { return NatDuration(now_.load()); }
  void advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
};

class OpenProbe final : public NatPortProbe {
 public:
  bool probe(std::uint16_t) override { return true; }
};

struct SystemFixture {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  tun::FailureSlotPtr slot = std::make_shared<tun::FailureSlot>();
  std::shared_ptr<ReaderContext> ctx = std::make_shared<ReaderContext>();

  // IPv4 198.18.0.1 with the listener on `port` (IPv6 fdfe:dcba:9876::1 too
  // when `ipv6`).
  explicit SystemFixture(bool ipv4 = true, bool ipv6 = false, std::uint16_t port = 4321) {
    ctx->nat = std::make_shared<NatTable>(clock, std::make_shared<OpenProbe>());
    ctx->ledger = std::make_shared<FlowLedger>([c = clock] { return c->now(); });
    if (ipv4) {
      const auto own = *base::IpAddr::parse("198.18.0.1");
      ctx->tcp_v4 = TcpFamily{.listener = own, .port = port, .nat_source = *base::IpAddr::parse("198.18.0.2")};
      ctx->icmp_v4 = own;
    }
    if (ipv6) {
      const auto own = *base::IpAddr::parse("fdfe:dcba:9876::1");
      ctx->tcp_v6 = TcpFamily{.listener = own, .port = port, .nat_source = *base::IpAddr::parse("fdfe:dcba:9876::2")};
      ctx->icmp_v6 = own;
    }
    ctx->queue = std::make_shared<WriteQueue>();
    ctx->record = std::make_shared<BackendRecord>(slot);
    ctx->udp = std::make_shared<UdpChannel>(kUdpChannelCapacity);
    ctx->icmp = std::make_shared<IcmpJobChannel>();
  }

  SystemStats& stats() { return ctx->record->stats(); }
  StepOutcome step(base::Bytes packet) { return step_packet(*ctx, base::PooledBuf(std::move(packet), {})); }
};

// The device's receive side as a test feeds it: packets, refused frames,
// then end of file or an error.
class ScriptedReceiver final : public PacketReceiver {
 public:
  using Step = std::expected<base::Bytes, base::IoError>;  // an empty packet: end of file

  void push(Step step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    waker_->wake();
  }

  // From now on every read without waiting finds `packet` there.
  void always_ready(base::Bytes packet) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(packet);
  }

  std::expected<std::size_t, base::IoError> try_recv_batch(std::span<proto::virtio::PacketSlot> slots) override {
    std::lock_guard lock(mutex_);
    if (!ready_) return std::unexpected(base::IoError::from_kind(base::IoErrorKind::WouldBlock));
    std::copy(ready_->begin(), ready_->end(), slots[0].storage.begin());
    slots[0].len = ready_->size();
    return 1;
  }

  io::Task<std::expected<std::size_t, base::IoError>> recv_batch(std::span<proto::virtio::PacketSlot> slots) override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!steps_.empty()) {
          Step step = std::move(steps_.front());
          steps_.pop_front();
          if (!step) co_return std::unexpected(step.error());
          std::copy(step->begin(), step->end(), slots[0].storage.begin());
          slots[0].len = step->size();
          co_return step->empty() ? 0 : 1;
        }
      }
      co_await waker_->wait();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Step> steps_;
  std::optional<base::Bytes> ready_;
  io::WakerPtr waker_ = io::make_waker();
};

// The device's write side: keeps what it is given; refuses a batch that
// holds a packet of `refused_len` bytes (InvalidData, as the device does
// for shapes it cannot take), or fails every write with `failure`.
class CapturingSender final : public PacketSender {
 public:
  io::Task<std::expected<void, base::IoError>> write_batch(std::span<const base::ConstByteSpan> packets) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) co_return std::unexpected(*failure_);
    for (const auto& p : packets) {
      if (p.size() == refused_len_) {
        co_return std::unexpected(base::IoError::with_message(base::IoErrorKind::InvalidData, "shape"));
      }
    }
    for (const auto& p : packets) written_.emplace_back(p.begin(), p.end());
    co_return std::expected<void, base::IoError>{};
  }
  void refuse_len(std::size_t len) {
    std::lock_guard lock(mutex_);
    refused_len_ = len;
  }
  void fail_with(base::IoError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<base::Bytes> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::Bytes> written_;
  std::size_t refused_len_ = 0;
  std::optional<base::IoError> failure_;
  std::size_t calls_ = 0;
};

}  // namespace vexa::tun_system::test
