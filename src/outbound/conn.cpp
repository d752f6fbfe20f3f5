/*
 * Supplies the resolve policies, the chain lists and the read paths behind the connection
 * wrappers. A packet connection starts with its readiness wait and non-blocking read going
 * straight to the connection below, if that offers them. The first read deadline moves it for good
 * to the deadline wrapper's path. The switch is an atomic flag, as a reader may be waiting when
 * the deadline is set.
 */
#include "outbound/conn.hpp"

namespace vexa::outbound {

namespace {

class ResolveHostPolicy final : public UdpResolvePolicy {
 public:
  io::Task<OutboundResult<>> resolve(Metadata& metadata, io::IpResolver& resolver) const override {
    // An address already present wins, so a second call does no lookup.
    if (metadata.destination_ip) co_return OutboundResult<>{};
    // A named copy: co_await temporaries (README).
    std::string host = metadata.host;
    auto ip = co_await resolver.lookup_ip(std::move(host));
    // The lookup's own error is replaced by this one message, and the metadata is written only
    // after success.
    if (!ip) co_return outbound_fail(base::BaseError::message("can't resolve ip"));
    metadata.destination_ip = *ip;
    co_return OutboundResult<>{};
  }
};

class UnspecifiedIpPolicy final : public UdpResolvePolicy {
 public:
  io::Task<OutboundResult<>> resolve(Metadata& metadata, io::IpResolver&) const override {
    if (!metadata.destination_ip) metadata.destination_ip = base::IpAddr::v4_unspecified();
    co_return OutboundResult<>{};
  }
};

}  // namespace

// The policy holds no state, so one instance, created on first use, serves every connection.
UdpResolvePolicyPtr resolve_host_policy() {
  static const auto policy = std::make_shared<const ResolveHostPolicy>();
  return policy;
}

UdpResolvePolicyPtr unspecified_ip_policy() {
  static const auto policy = std::make_shared<const UnspecifiedIpPolicy>();
  return policy;
}

// "[::1]:443" has its bracket at index 4, so three characters from index 1 give "::1";
// "example.com:443" is cut at the colon. Without a colon, find returns npos and substr keeps the
// whole text.
std::string host_of_address(std::string_view address) {
  if (address.starts_with('[')) {
    if (const auto close = address.find(']'); close != std::string_view::npos) {
      return std::string(address.substr(1, close - 1));
    }
  }
  return std::string(address.substr(0, address.find(':')));
}

template <class Field>
std::vector<std::string> ChainLists::collect(Field field) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // append fills `leaf_` before `more_`, so an empty leaf means that there are no links at all.
  if (!leaf_) return out;
  out.reserve(1 + more_.size());
  out.push_back((*leaf_).*field);
  for (const auto& link : more_) out.push_back(link.*field);
  return out;
}

std::vector<std::string> ChainLists::chains() const { return collect(&Link::name); }

std::vector<std::string> ChainLists::provider_chains() const { return collect(&Link::provider); }

void ChainLists::copy(std::vector<std::string>& chains, std::vector<std::string>& providers) const {
  std::lock_guard lock(mutex_);
  // Clearing comes before the empty check, so old contents never survive; clear keeps the
  // capacity, which a caller reusing its lists saves on allocation.
  chains.clear();
  providers.clear();
  if (!leaf_) return;
  chains.reserve(1 + more_.size());
  providers.reserve(1 + more_.size());
  chains.push_back(leaf_->name);
  providers.push_back(leaf_->provider);
  for (const auto& link : more_) {
    chains.push_back(link.name);
    providers.push_back(link.provider);
  }
}

void ChainLists::append(const OutboundAdapter& outbound) {
  // The outbound is asked before the lock is taken, so no lock is held
  // while foreign code runs.
  Link link{outbound.name(), outbound.proxy_info().provider_name};
  std::lock_guard lock(mutex_);
  if (!leaf_) {
    leaf_ = std::move(link);
  } else {
    more_.push_back(std::move(link));
  }
}

OutboundConnPtr ChainedConn::create(io::ShareableStream stream, const OutboundAdapter& outbound,
                                    io::RuntimePtr runtime) {
  return std::make_unique<ChainedConn>(std::move(stream), std::move(runtime), outbound);
}

std::string ChainedConn::remote_destination() const {
  // What a metadata record set from the peer address would print: its
  // address (an IPv4-mapped one as IPv4), or nothing when the port is 0.
  if (auto peer = inner_->remote_addr(); peer && peer->port != 0) return peer->ip.unmap().to_string();
  return host_of_address(remote_destination_);
}

ChainedPacketConn::ChainedPacketConn(io::SharedPacketConn inner, PacketReadiness* readiness, io::RuntimePtr runtime,
                                     UdpResolvePolicyPtr policy, const OutboundAdapter& outbound)
    : ChainedBase(std::move(inner), std::move(runtime), outbound), readiness_(readiness), policy_(std::move(policy)) {}

OutboundPacketConnPtr ChainedPacketConn::create(io::SharedPacketConn conn, UdpResolvePolicyPtr policy,
                                                const OutboundAdapter& outbound, io::RuntimePtr runtime) {
  // Looked up before `conn` is moved away. It is null when the connection offers no readiness, and
  // otherwise stays valid because the wrapper keeps that connection.
  auto* readiness = dynamic_cast<PacketReadiness*>(conn.get());
  return std::make_unique<ChainedPacketConn>(std::move(conn), readiness, std::move(runtime), std::move(policy),
                                             outbound);
}

// The path is chosen at the call, not when the wait ends, so a wait already running below has to
// be woken when the path changes.
io::Task<Result<>> ChainedPacketConn::wait_packet_readable() {
  if (reads_below()) return readiness_->wait_packet_readable();
  return OutboundPacketConn::wait_packet_readable();
}

std::optional<Result<std::pair<io::Buffer, SocksAddr>>> ChainedPacketConn::try_read_packet() {
  if (reads_below()) return readiness_->try_read_packet();
  return std::nullopt;
}

Result<> ChainedPacketConn::set_read_deadline(io::OptDuration d) {
  // The flag first: a readiness wait woken below must find it set and go
  // on to the deadline wrapper's read.
  if (d) deadline_reads_.store(true, std::memory_order_release);
  auto r = inner_->set_read_deadline(d);
  // Waking comes last, so the woken reader finds both the flag and the new deadline in place.
  // Clearing a deadline wakes nobody and leaves the flag set, since the wrapper may still hold a
  // packet.
  if (d && readiness_) readiness_->wake_packet_waits();
  return r;
}

}  // namespace vexa::outbound
