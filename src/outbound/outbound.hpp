// OutboundAdapter: every way out of the program (a leaf protocol, Direct,
// Reject, a group, a multiplexer wrapper) sits behind this interface. The
// tunnel takes one from the proxy registry by name and asks it for a stream
// (dial_context) or a packet connection (listen_packet_context).
//
// Outbounds are shared read-only by every connection task; none of the
// operations here may block or hold a lock across a wait.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "outbound/adapter_type.hpp"

// The proxy wrapper and the group views the interface hands out; defined
// with the proxy groups, which are built on this interface.
namespace vexa::group {
class Proxy;  // group/proxy.hpp
using ProxyPtr = std::shared_ptr<Proxy>;
class SelectableGroup;
class GroupTester;
struct GroupInfo;
}  // namespace vexa::group

namespace vexa::outbound {

using base::Result;
using base::SocksAddr;
using constant::Metadata;

// Dial errors are any error object whose text the caller shows; Direct
// passes its dialer's errors through unchanged, so this is the dialer's
// error type.
using OutboundError = base::ErrorPtr;
template <class T = void>
using OutboundResult = std::expected<T, OutboundError>;

// Wraps a BaseError as an outbound error.
inline std::unexpected<OutboundError> outbound_fail(base::BaseError e) {
  return std::unexpected<OutboundError>(std::make_shared<const base::BaseError>(std::move(e)));
}

class OutboundConn;        // outbound/conn.hpp
class OutboundPacketConn;  // outbound/conn.hpp
using group::GroupInfo;
using group::GroupTester;
using group::Proxy;
using group::ProxyPtr;
using group::SelectableGroup;

using OutboundConnPtr = std::unique_ptr<OutboundConn>;
using OutboundPacketConnPtr = std::unique_ptr<OutboundPacketConn>;

class OutboundAdapter {
 public:
  virtual ~OutboundAdapter() = default;

  virtual std::string name() const = 0;
  virtual AdapterType adapter_type() const = 0;
  // The server address "host:port"; may be empty.
  virtual std::string addr() const = 0;
  virtual bool support_udp() const = 0;
  virtual ProxyInfo proxy_info() const = 0;
  // UDP travels over a stream.
  virtual bool support_uot() const { return false; }
  // The outbound reaches the destination itself at IP level.
  virtual bool is_ip_level() const { return false; }

  // The metadata is taken by value so that the returned operation owns what
  // it reads however late it is awaited; the caller keeps the outbound
  // itself alive until the operation has ended. The connection carries this
  // outbound's name as the first entry of its chain list.
  virtual io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) = 0;
  virtual io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) = 0;
  // The worker a connection dialled now would most likely live on (a pooled
  // session's), when it is not simply the caller's: a caller free to choose
  // where it dials and relays may go there first. Only a hint: the dial
  // works from anywhere.
  virtual std::optional<io::asio::any_io_executor> dial_home() const { return std::nullopt; }

  // Answered by the proxy groups only; a leaf answers absent (null).
  // The member a group would use for this metadata now.
  virtual ProxyPtr unwrap(const Metadata& metadata, bool touch) { return nullptr; }
  // Views into this object, valid while the caller holds the outbound.
  virtual SelectableGroup* as_selectable() { return nullptr; }
  virtual std::shared_ptr<const GroupInfo> group_info() const { return nullptr; }
  virtual GroupTester* as_group_tester() { return nullptr; }
};

using OutboundAdapterPtr = std::shared_ptr<OutboundAdapter>;

}  // namespace vexa::outbound
