// One route with its policy rule, and the errors of the route code.
//
// Errors travel as shared error objects: the texts are what the TUN start
// prints ("assemble tun route: {}"), and the two kinds callers must tell
// apart (a kernel refusal, a half-undone install) are types they test for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace vexa::route {

enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

// "V4" / "V6", as the builders' messages name a family.
const char* family_name(Family family);

inline constexpr std::uint32_t kDefaultTable = 2022;
inline constexpr std::uint32_t kDefaultRulePriority = 9000;
inline constexpr std::uint32_t kMainTable = 254;
inline constexpr std::uint8_t kProtocolStatic = 4;
inline constexpr const char* kDefaultInet4 = "198.18.0.1/30";
inline constexpr const char* kDefaultInet6 = "fdfe:dcba:9876::1/126";
inline constexpr const char* kDefaultDestinationV4 = "0.0.0.0/0";
inline constexpr const char* kDefaultDestinationV6 = "::/0";

// The address parts of the default TUN addresses: leftovers of earlier runs
// are recognised by them, and routes via them are never a default interface.
base::IpAddr default_tun_address(Family family);

// The next hop of the IPv6 default route through a TUN whose address is
// `address`: the address after it. The kernel refuses a local address as an
// IPv6 gateway (IPv4 takes its own), and on a TUN any on-link hop reaches
// the device.
base::IpAddr ipv6_tun_gateway(const base::IpAddr& address);

// A gateway this program's default routes through a TUN carry with the
// default addresses: 198.18.0.1, fdfe:dcba:9876::1 or fdfe:dcba:9876::2.
bool is_default_tun_gateway(const base::IpAddr& gateway);

struct RouteEntry {
  std::optional<std::uint32_t> linux_table;    // the route's table; the rule's lookup table
  std::optional<std::uint32_t> rule_priority;  // present: the entry has a rule
  std::optional<std::uint32_t> metric;         // RTA_PRIORITY
  std::string destination;                     // "0.0.0.0/0"
  std::optional<std::string> ifname;           // output interface
  base::IpAddr gateway;                        // every entry has one
  Family family = Family::V4;
  // Input interface of the rule ("iif <name>"). An entry with one is a rule
  // alone: it installs and removes no route, its table is where the rule
  // sends the packets it matches.
  std::optional<std::string> rule_iif;
  // rtm_protocol / FRA_PROTOCOL of a listed entry; none for built ones.
  std::optional<std::uint8_t> protocol;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

using RouteEntries = std::vector<RouteEntry>;

template <class T = void>
using RouteResult = std::expected<T, base::ErrorPtr>;

inline std::unexpected<base::ErrorPtr> route_fail(base::ErrorPtr e) { return std::unexpected(std::move(e)); }
// A route error with a fixed text.
base::ErrorPtr route_text_error(std::string text);
// The OS error of an errno value.
base::ErrorPtr route_os_error(int code);

// The kernel refused a request: `errno` is its code as received (negative).
class NetlinkAckError final : public base::ErrorObject {
 public:
  explicit NetlinkAckError(std::int32_t code) : errno_(code) {}
  std::int32_t error_code() const { return errno_; }
  // "rtnetlink NACK: File exists (os error 17)"
  std::string message() const override;
  // "NetlinkAckError { errno: -17 }"
  std::string debug() const;

 private:
  std::int32_t errno_;
};

// The code of a kernel refusal, or none for any other error.
std::optional<std::int32_t> nack_code(const base::ErrorObject& error);

// An install stopped (`cause`) and removing the route it had just added
// failed too (`cleanup`): a route may be left in the kernel.
class IncompleteRouteRollback final : public base::ErrorObject {
 public:
  IncompleteRouteRollback(base::ErrorPtr cause, base::ErrorPtr cleanup)
      : cause_(std::move(cause)), cleanup_(std::move(cleanup)) {}
  const base::ErrorPtr& cause() const { return cause_; }
  const base::ErrorPtr& cleanup() const { return cleanup_; }
  // "{cause}; route rollback incomplete: {cleanup}"
  std::string message() const override;
  const base::ErrorObject* source() const override { return cause_.get(); }
  std::string debug() const;

 private:
  base::ErrorPtr cause_;
  base::ErrorPtr cleanup_;
};

bool is_incomplete_rollback(const base::ErrorObject& error);

}  // namespace vexa::route
