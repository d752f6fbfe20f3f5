/*
 * Wraps dialled connections so that they honour deadlines and remember the outbounds they were
 * built through, and supplies two policies that fill in a missing UDP destination IP. Each
 * create() puts the raw connection inside a deadline wrapper first. Packet readiness calls bypass
 * that wrapper and go to the raw connection while reads_below() holds; setting a read deadline
 * raises a flag and wakes the waiters so that they move over to the wrapper.
 */
#include "adapter/conn.hpp"

namespace vexa::adapter {

namespace {

class ResolveHostPolicy final : public UdpResolvePolicy {
 public:
  // The IP found is written into the caller's metadata, which is held by reference and so must
  // outlive the suspended lookup. An IP already present is kept and no lookup is made.
  io::Task<OutboundResult<>> resolve(Metadata& metadata, io::IpResolver& resolver) const override {
    if (metadata.destination_ip) co_return OutboundResult<>{};
    // A named copy: GCC 12 destroys some temporaries of a co_await operand
    // twice.
    std::string host = metadata.host;
    auto ip = co_await resolver.lookup_ip(std::move(host));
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

UdpResolvePolicyPtr resolve_host_policy() {
  static const auto policy = std::make_shared<const ResolveHostPolicy>();
  return policy;
}

UdpResolvePolicyPtr unspecified_ip_policy() {
  static const auto policy = std::make_shared<const UnspecifiedIpPolicy>();
  return policy;
}

// Cuts the port off: "[::1]:443" gives "::1" and "example.com:80" gives "example.com". Without a
// colon, find() returns npos and the whole text is kept.
std::string host_of_address(std::string_view address) {
  if (address.starts_with('[')) {
    if (const auto close = address.find(']'); close != std::string_view::npos) {
      return std::string(address.substr(1, close - 1));
    }
  }
  return std::string(address.substr(0, address.find(':')));
}

std::vector<std::string> ChainLists::copy(std::string Names::*part) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  out.reserve(count_);
  if (count_ > 0) out.push_back(first_.*part);
  for (const Names& names : rest_) out.push_back(names.*part);
  return out;
}

std::vector<std::string> ChainLists::chains() const { return copy(&Names::first); }

std::vector<std::string> ChainLists::provider_chains() const { return copy(&Names::second); }

void ChainLists::append(const OutboundAdapter& outbound) {
  // The outbound is asked before the lock is taken, so no lock is held
  // while foreign code runs.
  Names names{outbound.name(), outbound.proxy_info().provider_name};
  std::lock_guard lock(mutex_);
  // count_ covers first_ and rest_ together, so one entry leaves rest_ empty and n entries leave n
  // - 1 in it. copy() relies on this to give the names in the order they were appended.
  if (count_++ == 0) {
    first_ = std::move(names);
  } else {
    rest_.push_back(std::move(names));
  }
}

OutboundConnPtr ChainedConn::create(io::SharedStreamConn stream, const OutboundAdapter& outbound,
                                    io::RuntimePtr runtime) {
  return std::make_unique<ChainedConn>(std::make_unique<io::DeadlineConn>(std::move(stream), std::move(runtime)),
                                       outbound);
}

// The connected peer's address wins. The stored destination, less its port, is used when there is
// no peer address or when parsing it yields neither a host nor an IP.
std::string ChainedConn::remote_destination() const {
  if (auto peer = inner_->remote_addr()) {
    Metadata probe;
    if (probe.set_remote_addr(constant::NetAddr::addr_port(std::nullopt, peer->port, peer->ip)) &&
        (!probe.host.empty() || probe.destination_ip)) {
      return probe.to_string();
    }
  }
  return host_of_address(remote_destination_);
}

ChainedPacketConn::ChainedPacketConn(std::unique_ptr<io::DeadlinePacketConn> inner, PacketReadiness* readiness,
                                     UdpResolvePolicyPtr policy, const OutboundAdapter& outbound)
    : ChainedBase(std::move(inner), outbound), readiness_(readiness), policy_(std::move(policy)) {}

OutboundPacketConnPtr ChainedPacketConn::create(io::SharedPacketConn conn, UdpResolvePolicyPtr policy,
                                                const OutboundAdapter& outbound, io::RuntimePtr runtime) {
  // Taken before conn is moved away. The raw pointer refers to the connection the deadline wrapper
  // then holds, and is null when that connection has no readiness interface.
  auto* readiness = dynamic_cast<PacketReadiness*>(conn.get());
  return std::make_unique<ChainedPacketConn>(
      std::make_unique<io::DeadlinePacketConn>(std::move(conn), std::move(runtime)), readiness, std::move(policy),
      outbound);
}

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
  // Woken last, so a waiter that moves on to the wrapper meets the new deadline as well as the
  // flag.
  if (d && readiness_) readiness_->wake_packet_waits();
  return r;
}

}  // namespace vexa::adapter
