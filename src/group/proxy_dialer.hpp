// ProxyDialer: the dialer of an outbound whose `dialer-proxy` names another
// outbound. Its TCP connections to its server are dialled through that
// outbound, its UDP socket is a packet connection of that outbound. The
// name is looked up at every dial, so a new configuration takes effect on
// the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "outbound/conn.hpp"
#include "outbound/outbound.hpp"
#include "rt/dialer.hpp"

namespace vexa::group {

// Groups are outbounds built on the outbound interface.
using namespace vexa::outbound;

using ProxyLookupFn = std::function<ProxyPtr(std::string_view name)>;

// A chain that passes through groups can lead back to itself (an outbound
// dialling through a group that holds it); such a chain is refused at dial
// time once it is this deep.
inline constexpr int kMaxDialerProxyDepth = 8;

class ProxyDialer final : public rt::Dialer {
 public:
  ProxyDialer(std::string name, ProxyLookupFn lookup) : name_(std::move(name)), lookup_(std::move(lookup)) {}

  // Errors: "proxyName[<name>] not found", "SplitHostPortError(\"...\")",
  // the chain depth, or the named outbound's error.
  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override;
  // Needs the hint: "dialer-proxy UDP: missing target addr (r_addr_port has no hint)".
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override;

  const std::string& name() const { return name_; }

 private:
  base::Result<ProxyPtr> find() const;

  std::string name_;
  ProxyLookupFn lookup_;
};

// An outbound's packet connection seen as a flat datagram socket: sources
// must be addresses, sends go to addresses.
class ProxyNetPacketConn final : public io::ForwardingConnBase<net::NetPacketConn, OutboundPacketConnPtr> {
 public:
  using ForwardingConnBase::ForwardingConnBase;

  io::Task<Result<std::pair<std::size_t, base::SocketAddr>>> read_from(io::ByteSpan buf) override;
  io::Task<Result<>> wait_readable() override { return inner_->wait_packet_readable(); }
  std::optional<Result<std::pair<std::size_t, base::SocketAddr>>> try_read_from(io::ByteSpan) override {
    return std::nullopt;
  }
  io::Task<Result<std::size_t>> write_to(io::ConstByteSpan buf, base::SocketAddr addr) override;
  // "no support".
  Result<std::size_t> try_write_to(io::ConstByteSpan, const base::SocketAddr&) override {
    return base::fail(base::BaseError::not_support());
  }
  void allow_cut_datagrams() override { allow_cut_ = true; }
  std::uint64_t oversized_dropped() const override { return oversized_; }

 private:
  // Touched only by the one reader.
  bool allow_cut_ = false;
  std::uint64_t oversized_ = 0;
};

}  // namespace vexa::group
