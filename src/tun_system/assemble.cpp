/*
 * Turns settings and a device's two sides into a running system stack with a handle that can close
 * it. Addresses are parsed first, then resources are created one by one, each entered in a
 * rollback list that a failing step unwinds. The reader context ties the pieces together: the NAT
 * table, flow ledger, write queue and channels in it are shared by the tasks and the sources. On
 * success, teardown passes from the rollback list to a separate close plan in the handle.
 */
#include "tun_system/assemble.hpp"

#include "base/text.hpp"
#include "log/log.hpp"
#include "tun_system/backend.hpp"
#include "tun_system/kernel_accept.hpp"
#include "tun_system/nat_table.hpp"
#include "tun_system/write_queue.hpp"

namespace vexa::tun_system {

namespace {

constexpr std::uint32_t kDefaultMtu = 9000;

base::IoError assembly_error(std::string text) {
  return base::IoError::with_message(base::IoErrorKind::Other, std::move(text));
}

}  // namespace

// The name is kept as a view, so it must refer to storage that outlives the list and any copy from
// names(); the assembly passes string literals. A part without an undo is still listed.
void RollbackList::add(std::string_view name, Undo undo) { parts_.push_back(Part{name, std::move(undo)}); }

std::vector<std::string_view> RollbackList::names() const {
  std::vector<std::string_view> out;
  for (const auto& part : parts_) out.push_back(part.name);
  return out;
}

base::IoError rollback_parts(RollbackList& list, base::IoError error) {
  std::vector<std::pair<std::string_view, std::string>> failed;
  for (auto it = list.parts_.rbegin(); it != list.parts_.rend(); ++it) {
    if (!it->undo) continue;
    // Taking the undo out of its part before the call means it runs at most once and frees what it
    // captured right afterwards. A returned text is a failure, which does not stop the remaining
    // undos.
    if (std::optional<std::string> undo_error = std::exchange(it->undo, {})()) {
      failed.emplace_back(it->name, std::move(*undo_error));
    }
  }
  // Logging waits until the undos have all run, so the original error stays the primary one.
  for (const auto& [name, text] : failed) {
    log::emit_log(log::LogLevel::Error, "[TUN] rollback " + std::string(name) + " failed (secondary): " + text);
  }
  list.parts_.clear();
  return error;
}

// An empty text is success with no address, which callers must tell apart from an error. The text
// is cut at its first slash, and the address is checked before the prefix, so a text wrong in both
// reports the address.
std::expected<std::optional<InterfaceAddress>, std::string> parse_interface_address(std::string_view text, bool ipv6) {
  if (text.empty()) return std::optional<InterfaceAddress>{};
  const std::string family = ipv6 ? "inet6" : "inet4";
  const std::string whole(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("invalid " + family + " " + whole);
  const std::string_view address_text = text.substr(0, slash);
  std::optional<base::IpAddr> address;
  if (ipv6) {
    address = base::IpAddr::parse_v6(address_text);
  } else if (address_text.size() <= 15) {
    address = base::IpAddr::parse_v4(address_text);
  }
  if (!address) return std::unexpected(family + " " + whole + ": invalid IP address syntax");
  auto prefix = base::parse_prefix_length(text.substr(slash + 1));
  if (!prefix) return std::unexpected(family + " prefix " + whole + ": " + std::string(prefix.error()));
  const unsigned limit = ipv6 ? 128 : 32;
  if (*prefix > limit) {
    return std::unexpected(family + " prefix " + whole + ": must be <= " + std::to_string(limit));
  }
  return std::optional<InterfaceAddress>(InterfaceAddress{.address = *address, .prefix = *prefix});
}

base::IpAddr nat_source_of(const base::IpAddr& interface_address) {
  if (interface_address.is_v4()) {
    auto bytes = interface_address.v4_bytes();
    for (std::size_t i = bytes.size(); i-- > 0;) {
      if (++bytes[i] != 0) break;
    }
    return base::IpAddr::v4(bytes);
  }
  auto bytes = interface_address.v6_bytes();
  for (std::size_t i = bytes.size(); i-- > 0;) {
    if (++bytes[i] != 0) break;
  }
  return base::IpAddr::v6(bytes);
}

// The closure owns the manager and can therefore be moved but not copied. It may be called once:
// the first call resets the manager, and a second would go through a null pointer.
RouteInstaller installer_of(std::unique_ptr<route::RouteManager> manager) {
  return [manager = std::move(manager)](
             const route::RouteSetup& setup) mutable -> std::expected<RouteInstalled, std::string> {
    auto outcome = manager->install(setup);
    // The manager has done its one install either way.
    manager.reset();
    // The error pointer itself can be null, in which case a fixed text stands in for its message.
    if (!outcome) return std::unexpected(outcome.error() ? outcome.error()->message() : std::string("route install"));
    RouteInstalled installed;
    installed.guard = outcome->guard;
    installed.status.auto_route = outcome->routes_installed;
    installed.status.rules = outcome->routes_installed;
    installed.status.ipv4 = outcome->ipv4_installed;
    installed.status.ipv6 = outcome->ipv6_installed;
    return installed;
  };
}

std::expected<SystemBackend, base::IoError> assemble_system_backend(const SystemSettings& settings, SystemParts parts) {
  RollbackList rollback;
  // Each failing step below leaves through this, which undoes the parts registered so far and then
  // passes on the step's own error.
  auto fail = [&rollback](base::IoError error) { return std::unexpected(rollback_parts(rollback, std::move(error))); };

  // Registered by name alone: a failed assembly has no undo action to run for the device.
  rollback.add("device");

  auto inet4 = parse_interface_address(settings.inet4_address, false);
  if (!inet4) return fail(assembly_error(inet4.error()));
  auto inet6 = parse_interface_address(settings.inet6_address, true);
  if (!inet6) return fail(assembly_error(inet6.error()));

  // Kernel listeners on the interface's own addresses, IPv4 first.
  std::vector<net::SharedStreamListener> listeners;
  std::uint16_t v4_port = 0;
  std::optional<std::uint16_t> v6_port;
  // A family without an address is skipped, so there are zero to two listeners. The ports read
  // back here go into the NAT configuration and the reader's context; a listener whose local
  // address cannot be read counts as port 0.
  for (const auto* family : {&*inet4, &*inet6}) {
    if (!*family) continue;
    auto listener = bind_kernel_listener(parts.io, (*family)->address);
    if (!listener) return fail(std::move(listener.error()));
    const auto local = (*listener)->local_addr();
    const std::uint16_t port = local ? local->port : 0;
    if ((*family)->address.is_v4()) {
      v4_port = port;
    } else {
      v6_port = port;
    }
    listeners.push_back(std::move(*listener));
  }
  // The undo needs handles of its own, as `listeners` is handed to the accept source later. Both
  // vectors are emptied after that handover, so neither keeps a socket open.
  auto shared_listeners = std::make_shared<std::vector<net::SharedStreamListener>>(listeners);
  rollback.add("listeners", [shared_listeners] {
    for (const auto& listener : *shared_listeners) (void)listener->close();
    shared_listeners->clear();
    return std::optional<std::string>{};
  });

  const NatConfig nat_config{.ipv4_enabled = inet4->has_value(),
                             .v4_listener_port = v4_port,
                             .ipv6_enabled = inet6->has_value(),
                             .v6_listener_port = v6_port};
  if (auto refused = check_nat_config(nat_config))
    return fail(assembly_error("nat config: " + refused->debug_string()));
  auto nat = std::make_shared<NatTable>(monotonic_nat_clock(), std::make_shared<KernelPortProbe>(nat_config));
  // The ledger reads time from the NAT table's clock, so both measure on one time base. The
  // closure also keeps the table alive as long as the ledger.
  auto ledger = std::make_shared<FlowLedger>([nat] { return nat->clock().now(); });
  rollback.add("nat", [nat, ledger] {
    nat->close();
    ledger->clear();
    return std::optional<std::string>{};
  });

  rollback.add("icmp");

  RouteInstalled routes;
  // An adopted descriptor (above 0) or a missing installer skips this step, leaving the route
  // flags at their defaults and the guard null. If the install fails, the NAT table is closed
  // first and the listeners after it.
  if (settings.file_descriptor <= 0 && parts.install) {
    const route::RouteSetup setup{.ifname = settings.ifname,
                                  .inet4 = settings.inet4_address,
                                  .inet6 = settings.inet6_address,
                                  .linux_table = settings.linux_table,
                                  .linux_rule_priority = settings.linux_rule_priority,
                                  .auto_route = settings.auto_route,
                                  .auto_detect_interface = settings.auto_detect_interface};
    auto installed = parts.install(setup);
    parts.install = {};
    if (!installed) return fail(assembly_error("assemble tun route: " + installed.error()));
    routes = std::move(*installed);
  }
  // Drops an installer that was not called, together with the manager it owns.
  parts.install = {};
  // The rollback entry and the close plan both hold this guard, and both test it because it is
  // null when no routes were installed.
  auto route_guard = routes.guard;
  rollback.add("route", [route_guard] {
    if (route_guard) route_guard->teardown();
    return std::optional<std::string>{};
  });

  auto queue = std::make_shared<WriteQueue>(kLaneALimit, kLaneBLimit);
  rollback.add("writer");

  auto record = std::make_shared<BackendRecord>(parts.slot);
  auto ctx = std::make_shared<ReaderContext>();
  ctx->nat = nat;
  ctx->ledger = ledger;
  if (*inet4) {
    ctx->tcp_v4 =
        TcpFamily{.listener = (*inet4)->address, .port = v4_port, .nat_source = nat_source_of((*inet4)->address)};
    ctx->icmp_v4 = (*inet4)->address;
  }
  if (*inet6) {
    // `v6_port` surely has a value here: the listener loop either set it for this address or
    // returned early.
    ctx->tcp_v6 =
        TcpFamily{.listener = (*inet6)->address, .port = *v6_port, .nat_source = nat_source_of((*inet6)->address)};
    ctx->icmp_v6 = (*inet6)->address;
  }
  ctx->queue = queue;
  ctx->record = record;
  ctx->mtu = settings.mtu == 0 ? kDefaultMtu : settings.mtu;
  ctx->udp = std::make_shared<UdpChannel>(kUdpChannelCapacity);
  ctx->icmp = std::make_shared<IcmpJobChannel>(kIcmpJobChannelSize);

  auto tcp_source = std::make_shared<KernelAcceptSource>(nat, ledger, listeners);
  // UDP replies go into the same queue the writer drains, and `items` is the context's own wake-up
  // object, so the source and the writer must share this one context.
  auto udp_source = std::make_shared<SystemUdpSource>(ctx->udp, UdpReplyPath{.queue = queue, .items = ctx->items});
  listeners.clear();
  shared_listeners->clear();

  // One signal per task lets the close plan stop the reader, the ICMP manager and the writer at
  // separate steps.
  auto reader_stop = std::make_shared<StopSignal>();
  auto icmp_stop = std::make_shared<StopSignal>();
  auto writer_stop = std::make_shared<StopSignal>();
  for (const auto& stop : {reader_stop, icmp_stop, writer_stop}) record->add_stop_signal(stop);

  // Every packet of every flow passes the reader and the writer: each keeps
  // a worker that the device's flows are not served on, where a flow would
  // hold all the others up. The last two: the first worker also waits on
  // the listening sockets. With fewer workers all share them.
  boost::asio::any_io_executor reader_loop;
  boost::asio::any_io_executor writer_loop;
  std::vector<boost::asio::any_io_executor> flow_loops;
  // With four workers the reader gets index 3, the writer index 2, and flows get 0 and 1. With
  // fewer than three, both executors and the flow list stay empty.
  if (const std::size_t n = parts.loops.size(); n >= 3) {
    reader_loop = parts.loops[n - 1];
    writer_loop = parts.loops[n - 2];
    flow_loops.assign(parts.loops.begin(), parts.loops.end() - 2);
  }
  // Starts a supervised task, registers its undo and returns its close plan entry. The undo copies
  // the task and the signal before they are moved into the entry, and raises the signal before
  // aborting.
  auto spawn = [&](const char* name, io::Task<base::Result<>> body, StopSignalPtr stop,
                   boost::asio::any_io_executor loop = {}) {
    const tun::SuperviseOptions until_stopped{.success_is_failure = true};
    tun::SupervisedTask task =
        tun::supervise(*parts.runtime, parts.slot, name, std::move(body), until_stopped, std::move(loop));
    // Compared as string views, so the text decides and not the pointer. A name matching neither
    // literal is listed as "icmp-task".
    rollback.add(name == std::string_view("tun-system-reader")   ? "reader-task"
                 : name == std::string_view("tun-system-writer") ? "writer-task"
                                                                 : "icmp-task",
                 [task, stop] {
                   stop->raise();
                   task.abort();
                   return std::optional<std::string>{};
                 });
    return ClosePlanEntry::Task{.task = std::move(task), .stop = std::move(stop)};
  };
  auto reader =
      spawn("tun-system-reader", run_system_reader(parts.receiver, ctx, reader_stop), reader_stop, reader_loop);
  parts.receiver.reset();
  if (!parts.icmp_manager) {
    // No echo service: requests wait in their channel until it is full.
    parts.icmp_manager = [](std::shared_ptr<ReaderContext>, StopSignalPtr stop) -> io::Task<base::Result<>> {
      co_await stop->wait();
      co_return base::Result<>{};
    };
  }
  auto icmp = spawn("tun-system-icmp-manager", parts.icmp_manager(ctx, icmp_stop), icmp_stop);
  auto writer = spawn("tun-system-writer", run_system_writer(parts.sender, ctx, writer_stop), writer_stop, writer_loop);
  parts.sender.reset();

  // Asked of the source because the local vectors are already empty. The same number goes into the
  // close plan and the initial snapshot, so the two agree.
  const std::uint64_t listener_count = tcp_source->listener_count();
  auto handle = std::make_shared<SystemBackendHandle>(record);
  // Close entries run from the routes to the writer. The NAT table's entry comes after the reader
  // that uses it, and the queue's comes before the writer that drains it. A new entry has to
  // respect these dependencies.
  handle->add({.step =
                   [route_guard] {
                     if (route_guard) route_guard->teardown();
                   },
               .releases = {}});
  handle->add({.step =
                   [tcp_source, udp_source] {
                     (void)tcp_source->close();
                     (void)udp_source->close();
                   },
               .releases = {.listeners = listener_count}});
  handle->add({.step = std::move(reader), .releases = {.tasks = 1}});
  handle->add({.step = std::move(icmp), .releases = {.tasks = 1, .icmp_sessions = 1}});
  handle->add({.step =
                   [nat, ledger] {
                     nat->close();
                     ledger->clear();
                   },
               .releases = {.nat_sessions = 1}});
  handle->add({.step = [queue] { queue->close(); }, .releases = {.writer_queued = 1}});
  handle->add({.step = std::move(writer), .releases = {.tasks = 1, .device_handles = 1}});

  SystemBackend backend;
  // The list is read for its names only: destroying it runs no undo. With this assembly they are
  // device, listeners, nat, icmp, route, writer, reader-task, icmp-task, writer-task.
  backend.parts = rollback.names();
  backend.context = ctx;
  backend.handle.stack = config::TunStack::System;
  backend.handle.tcp = tcp_source;
  backend.handle.udp = udp_source;
  backend.handle.closer = handle;
  // These counts mirror the `releases` above: three entries give back one task each, and the
  // writer's gives back the device handle.
  backend.handle.initial = tun::TunOwnerSnapshot{.tasks = 3, .device_handles = 1, .listeners = listener_count};
  backend.handle.routes = routes.status;
  backend.handle.flow_loops = std::move(flow_loops);
  return backend;
}

}  // namespace vexa::tun_system
