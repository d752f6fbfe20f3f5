// The reader's shared context over real NAT table, ledger, write queue and
// channels, with a clock the test moves and a probe that refuses nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "tun/failure.hpp"
#include "tun_system/reader.hpp"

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

}  // namespace vexa::tun_system::test
