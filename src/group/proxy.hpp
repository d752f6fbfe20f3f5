// Proxy: how the proxy table, group member lists and provider lists hold an
// outbound. It answers the outbound operations for the outbound it wraps
// and adds what groups and the controller need to judge it: alive flags and
// delay histories, overall and per test URL, and the URL tests that write
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unix_time.hpp"
#include "constant/int_ranges.hpp"
#include "group/proxy_list.hpp"
#include "io/runtime.hpp"
#include "outbound/outbound.hpp"
#include "tls/connector.hpp"

namespace vexa::group {

// Groups are outbounds built on the outbound interface.
using namespace vexa::outbound;

// Delays are milliseconds; 0 in a record is a failed test, 0xFFFF the
// answer when there is no delay to report.
inline constexpr std::uint16_t kNoDelay = 0xFFFF;
inline constexpr std::size_t kMaxDelayRecords = 10;

struct DelayRecord {
  std::int64_t time = 0;  // Unix seconds when recorded
  std::uint16_t delay = 0;
  friend bool operator==(const DelayRecord&, const DelayRecord&) = default;
};

struct UrlTestState {
  bool alive = true;
  // Oldest first, at most 10. A vector, not a deque: a deque allocates over
  // half a KiB before its first record, for every proxy and test URL.
  std::vector<DelayRecord> history;
  friend bool operator==(const UrlTestState&, const UrlTestState&) = default;
};

using ExpectedStatus = constant::IntRanges<std::uint16_t>;

// The success value of url_test_clamped.
struct UrlTestDelay {
  std::uint16_t delay = 0;
};
struct UrlTestStatusMismatch {
  std::uint16_t status = 0;
  std::uint16_t delay = 0;
};
using UrlTestOutcome = std::variant<UrlTestDelay, UrlTestStatusMismatch>;

struct ProbeResult;  // group/url_test.hpp

class Proxy : public OutboundAdapter {
 public:
  // The group views are never answered through the wrapper: take adapter()
  // and ask the outbound itself.
  SelectableGroup* as_selectable() final { return nullptr; }
  std::shared_ptr<const GroupInfo> group_info() const final { return nullptr; }
  GroupTester* as_group_tester() final { return nullptr; }

  virtual OutboundAdapterPtr adapter() const = 0;
  virtual bool alive_for(std::string_view url) const = 0;
  virtual std::vector<DelayRecord> delay_history() const = 0;
  // Keyed by the test URL exactly as callers passed it.
  virtual std::map<std::string, UrlTestState> extra() const = 0;
  virtual std::uint16_t last_delay_for(std::string_view url) const = 0;
  virtual io::Task<OutboundResult<std::uint16_t>> url_test(std::string url, ExpectedStatus expected) = 0;
  virtual io::Task<OutboundResult<std::uint16_t>> url_test_with(std::string url, ExpectedStatus expected,
                                                                io::Duration limit) = 0;
  virtual io::Task<OutboundResult<UrlTestOutcome>> url_test_clamped(std::string url, ExpectedStatus expected,
                                                                    io::Duration limit) = 0;
  virtual bool unified_delay() const = 0;
};

class ProxyWrapper final : public Proxy {
 public:
  // `probe_tls` carries https URL tests; none: they fail without a byte sent.
  ProxyWrapper(OutboundAdapterPtr adapter, std::shared_ptr<const base::WallClock> clock, io::RuntimePtr runtime,
               bool unified_delay, tls::TlsStreamConnectorPtr probe_tls = nullptr);

  // Forwarded to the wrapped outbound; a dial records nothing.
  std::string name() const override { return adapter_->name(); }
  AdapterType adapter_type() const override { return adapter_->adapter_type(); }
  std::string addr() const override { return adapter_->addr(); }
  bool support_udp() const override { return adapter_->support_udp(); }
  ProxyInfo proxy_info() const override { return adapter_->proxy_info(); }
  bool support_uot() const override { return adapter_->support_uot(); }
  bool is_ip_level() const override { return adapter_->is_ip_level(); }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override {
    return adapter_->dial_context(std::move(metadata));
  }
  std::optional<io::asio::any_io_executor> dial_home() const override { return adapter_->dial_home(); }
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override {
    return adapter_->listen_packet_context(std::move(metadata));
  }
  ProxyPtr unwrap(const Metadata& metadata, bool touch) override { return adapter_->unwrap(metadata, touch); }

  OutboundAdapterPtr adapter() const override { return adapter_; }
  // The URL's own flag when it was ever tested, else the overall flag.
  bool alive_for(std::string_view url) const override;
  std::vector<DelayRecord> delay_history() const override;
  std::map<std::string, UrlTestState> extra() const override;
  // The URL's newest delay when it is alive and that delay is not 0; else
  // kNoDelay. No fallback to the overall history.
  std::uint16_t last_delay_for(std::string_view url) const override;
  // One probe of the URL through the wrapped outbound (30 s at most),
  // recorded by record_result.
  io::Task<OutboundResult<std::uint16_t>> url_test(std::string url, ExpectedStatus expected) override;
  io::Task<OutboundResult<std::uint16_t>> url_test_with(std::string url, ExpectedStatus expected,
                                                        io::Duration limit) override;
  io::Task<OutboundResult<UrlTestOutcome>> url_test_clamped(std::string url, ExpectedStatus expected,
                                                            io::Duration limit) override;
  bool unified_delay() const override { return unified_delay_; }

  // The single writer of the recorded state, called once at the end of
  // every URL test. `ok`: the probe got a response; `status_ok`: its status
  // was accepted. The overall record takes `delay` when ok, the URL's own
  // when ok and status_ok; otherwise they record 0.
  void record_result(std::string_view url, std::uint16_t delay, bool ok, bool status_ok);

 private:
  // One probe; a failure is recorded here.
  io::Task<OutboundResult<ProbeResult>> probe(const std::string& url, io::Duration limit);

  OutboundAdapterPtr adapter_;
  std::shared_ptr<const base::WallClock> clock_;
  io::RuntimePtr runtime_;
  bool unified_delay_;
  tls::TlsStreamConnectorPtr probe_tls_;
  std::atomic<bool> alive_{true};
  mutable std::mutex history_mutex_;
  std::vector<DelayRecord> history_;

  // Every group choice asks alive_for or last_delay_for of its members, on
  // every worker at once: those two read without a lock. A proxy is tested
  // against a handful of URLs, so the records are a list that only grows at
  // its head; a published record's URL and link never change, and the
  // answers both readers need sit in one atomic word. The histories are
  // written and copied under the mutex.
  struct UrlRecord {
    std::string url;
    UrlTestState state;                // under per_url_mutex_
    std::atomic<std::uint32_t> quick;  // kQuickAlive | last_delay_for's answer
    std::unique_ptr<UrlRecord> next;
  };
  static constexpr std::uint32_t kQuickAlive = 1u << 16;
  const UrlRecord* find_url(std::string_view url) const;
  mutable std::mutex per_url_mutex_;  // held by writers and history readers
  std::unique_ptr<UrlRecord> per_url_owner_;
  std::atomic<const UrlRecord*> per_url_{nullptr};
};

}  // namespace vexa::group
