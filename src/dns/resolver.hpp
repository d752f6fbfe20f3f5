// The resolver: answers DNS questions for the DNS server's handler chain,
// the tunnel and the outbounds. It chooses the nameserver group of a
// question (policies, then the fallback group and its filters), races the
// upstreams of the group, caches answers (stale ones are served while they
// refresh) and joins equal questions in flight.
//
// One resolver per applied configuration, shared by counted references;
// the background work it starts (flight leaders, refreshes, AAAA lookups)
// holds a reference of its own, so a replaced resolver lives until that
// work ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "dns/cache.hpp"
#include "dns/client.hpp"
#include "dns/handler.hpp"
#include "dns/message.hpp"
#include "dns/policy.hpp"
#include "dns/single_flight.hpp"
#include "dns/tunnel_resolver.hpp"
#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "routing/matcher.hpp"
#include "rt/rand.hpp"

namespace vexa::dns {

// A nameserver policy with its groups built into clients: the first
// matcher that names a group with clients in it decides.
struct ResolverPolicy {
  std::vector<std::shared_ptr<const PolicyMatcher>> matchers;
  std::vector<std::vector<DnsClientPtr>> groups;
};

// Fixed limits of one exchange job and of one group's race.
inline constexpr std::chrono::seconds kExchangeLimit{5};
inline constexpr std::chrono::seconds kRaceLimit{5};
// How long an IP question waits for a usable answer from the main group
// before the fallback group is asked beside it. Each group's race may take
// as long as the whole exchange, so a fallback that waited for a silent
// main group to give up would never be heard.
inline constexpr std::chrono::seconds kFallbackDelay{2};
// The AAAA wait of a dual-stack lookup when the configuration gives none.
inline constexpr std::chrono::milliseconds kDefaultIpv6Wait{100};

struct ResolverConfig {
  std::chrono::milliseconds ipv6_timeout{0};  // 0: kDefaultIpv6Wait
  std::vector<DnsClientPtr> main;
  std::vector<DnsClientPtr> fallback{};
  // A domain a filter matches is asked of the fallback group only.
  std::vector<std::shared_ptr<const routing::DomainMatcher>> fallback_domain_filters{};
  // A main answer with an address a filter matches gives way to the
  // fallback group's answer.
  std::vector<std::shared_ptr<const routing::IpMatcher>> fallback_ip_filters{};
  ResolverPolicy policy{};
  std::size_t cache_size = 0;  // 0: kDefaultCacheSize
};

// The A and AAAA addresses of the records in order; an IPv4-mapped AAAA
// address counts as its IPv4 address.
std::vector<base::IpAddr> collect_answer_ips(const std::vector<Record>& records);

// The outcome of one group's race: a message, or the error that ended it.
struct RaceOutcome {
  std::optional<Message> message;
  Error error;
};

// Races the clients (each asked with its own copy of the query) for 5 s:
// the first message wins, SERVFAIL and REFUSED answers count as failures.
// An empty list fails at once with "all DNS requests failed".
io::Task<RaceOutcome> batch_exchange(io::RuntimePtr runtime, std::vector<DnsClientPtr> clients, Message query);
// One upstream exchange with the response-code check.
io::Task<DnsResult<Message>> exchange_one(DnsClientPtr client, Message query);

class Resolver final : public DnsExchange, public std::enable_shared_from_this<Resolver> {
 public:
  static std::shared_ptr<Resolver> create(ResolverConfig config, io::RuntimePtr runtime,
                                          std::shared_ptr<const UnixClock> clock);

  // The cache path: a fresh entry answers with TTLs lowered to the time
  // left, an expired one with TTL 1 while a refresh runs behind it.
  // The query must outlive the returned task.
  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  // A cache hit in wire form; a stale one starts its refresh.
  std::optional<Bytes> exchange_now(const Message& query) override;
  // The single-flight path: one upstream job per question at a time.
  io::Task<DnsResult<Message>> exchange_without_cache(Message query);

  // A or AAAA addresses of a host; an IP literal of the asked family is
  // answered without a query.
  io::Task<DnsResult<std::vector<base::IpAddr>>> lookup_ip_of_type(std::string host, std::uint16_t type);
  // A, then AAAA for at most the IPv6 wait.
  io::Task<DnsResult<std::vector<base::IpAddr>>> lookup_ip(std::string host);
  io::Task<DnsResult<std::vector<base::IpAddr>>> lookup_ipv4(std::string host);

  // Every upstream of every group drops its connections.
  void reset_connections() const;

  const std::vector<DnsClientPtr>& main_clients() const { return config_.main; }
  const DnsCache& cache() const { return cache_; }

  // The job single-flight runs: policy or fallback choice and the race,
  // under the 5 s limit; a success is offered to the cache.
  io::Task<DnsResult<Message>> resolve_exchange(Message query);

 private:
  Resolver(ResolverConfig config, io::RuntimePtr runtime, std::shared_ptr<const UnixClock> clock);

  std::vector<DnsClientPtr> match_policy(const Message& query) const;
  io::Task<DnsResult<Message>> pick_and_exchange(Message query);
  io::Task<DnsResult<Message>> ip_exchange(Message query);
  io::Task<DnsResult<Message>> main_then_fallback(Message query);
  // Whether a main group's outcome stands: a message with addresses, none
  // of which a fallback IP filter matches.
  bool main_answer_stands(const RaceOutcome& main) const;
  void start_flight(const std::string& key, FlightGroup<DnsResult<Message>>::CallPtr call, Message query);
  void spawn_cache_refresh(Message query);

  ResolverConfig config_;
  io::RuntimePtr runtime_;
  DnsCache cache_;
  std::shared_ptr<FlightGroup<DnsResult<Message>>> flights_ = std::make_shared<FlightGroup<DnsResult<Message>>>();
};

using ResolverPtr = std::shared_ptr<Resolver>;

// Whether IPv6 answers are off process-wide (the configuration's `ipv6`
// false); names are then looked up as A only.
bool ipv6_disabled();
void set_ipv6_disabled(bool disabled);

// One address for a host: the hosts table first, else the resolver (A only
// while IPv6 is off); an IPv4 address is preferred, one drawn at random
// among several.
io::Task<std::optional<base::IpAddr>> resolve_ip(std::shared_ptr<Resolver> resolver, rt::RuntimeRand& rand,
                                                 std::string host);

// The resolver as the dialer, the tunnel, the outbounds and the dialers of
// the nameservers use it.
class ResolverIpResolver final : public TunnelDnsResolver {
 public:
  ResolverIpResolver(std::shared_ptr<Resolver> resolver, rt::RuntimeRandPtr rand)
      : resolver_(std::move(resolver)), rand_(std::move(rand)) {}
  io::Task<std::optional<base::IpAddr>> lookup_ip(std::string host) override;
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  std::shared_ptr<Resolver> resolver_;
  rt::RuntimeRandPtr rand_;
};

}  // namespace vexa::dns
