// Building the system stack in one synchronous call, in a fixed order:
// the kernel listeners, the NAT table, the ICMP side, the routes, the write
// queue, then the reader, ICMP manager and writer tasks. Every part built is
// registered with its undo; when a later step fails the parts are undone
// newest first and the step's error is returned unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/runtime.hpp"
#include "route/manager.hpp"
#include "tun/failure.hpp"
#include "tun/handle.hpp"
#include "tun_system/backend_record.hpp"
#include "tun_system/reader.hpp"
#include "tun_system/writer.hpp"

namespace vexa::tun_system {

// Registered parts and their undo actions, undone newest first.
class RollbackList {
 public:
  using Undo = std::move_only_function<std::optional<std::string>()>;
  void add(std::string_view name, Undo undo = {});
  std::vector<std::string_view> names() const;

 private:
  friend base::IoError rollback_parts(RollbackList& list, base::IoError error);
  struct Part {
    std::string_view name;
    Undo undo;
  };
  std::vector<Part> parts_;
};

// Runs every undo newest first, then logs each failed one as
// "[TUN] rollback {name} failed (secondary): {error}" in the order they
// failed; returns `error` unchanged.
base::IoError rollback_parts(RollbackList& list, base::IoError error);

struct InterfaceAddress {
  base::IpAddr address;
  std::uint8_t prefix = 0;
};

// "198.18.0.1/30"; an empty text is no address. Errors read "invalid inet4
// {text}", "inet4 {text}: {why}", "inet4 prefix {text}: {why}", "inet4 prefix
// {text}: must be <= 32" (inet6 and 128 for IPv6).
std::expected<std::optional<InterfaceAddress>, std::string> parse_interface_address(std::string_view text, bool ipv6);

// The address the rewritten segments of a family come from: the interface
// address plus one.
base::IpAddr nat_source_of(const base::IpAddr& interface_address);

struct SystemSettings {
  std::string ifname = {};
  std::string inet4_address = {};    // empty: no IPv4
  std::string inet6_address = {};    // empty: no IPv6
  std::int32_t file_descriptor = 0;  // above 0: an adopted device, no routes
  std::uint32_t mtu = 0;             // 0: 9000
  std::uint32_t linux_table = 0;
  std::uint32_t linux_rule_priority = 0;
  bool auto_route = false;
  bool auto_detect_interface = false;
  std::uint32_t icmp_error_limit = 1240;
};

struct RouteInstalled {
  tun::RouteStatus status{};
  std::shared_ptr<route::RouteGuard> guard;  // null: nothing to tear down
};

// The route manager's one install; its error text goes into "assemble tun
// route: {}".
using RouteInstaller = std::move_only_function<std::expected<RouteInstalled, std::string>(const route::RouteSetup&)>;

// The route manager's install as the assembly calls it. The manager goes
// with the installer.
RouteInstaller installer_of(std::unique_ptr<route::RouteManager> manager);

// The ICMP manager task's body, given the shared context (its job channel
// among it); it ends when `stop` is raised.
using IcmpManagerBody = std::function<io::Task<base::Result<>>(std::shared_ptr<ReaderContext> ctx, StopSignalPtr stop)>;

struct SystemParts {
  io::Runtime* runtime = nullptr;        // spawns the tasks; must be multi-threaded
  boost::asio::any_io_executor io = {};  // the listeners' loop
  // The runtime's workers, one thread each (none when it has no such).
  std::vector<boost::asio::any_io_executor> loops;
  std::shared_ptr<PacketReceiver> receiver;  // the device's two sides
  std::shared_ptr<PacketSender> sender;
  RouteInstaller install;
  IcmpManagerBody icmp_manager;  // none: echo requests are not answered
  tun::FailureSlotPtr slot;
};

// The started stack: its sources, its closer (a SystemBackendHandle), the
// initial snapshot and the route flags.
struct SystemBackend {
  tun::TunHandle handle;
  std::shared_ptr<ReaderContext> context;
  std::vector<std::string_view> parts;  // the registered part names, in order
};

// Assembles the stack; on failure every part built is undone and the
// failing step's error returned (its kind kept where it had one).
std::expected<SystemBackend, base::IoError> assemble_system_backend(const SystemSettings& settings, SystemParts parts);

}  // namespace vexa::tun_system
