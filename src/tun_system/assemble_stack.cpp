/*
 * Connects an opened TUN device and the process's services to the system stack's assembly. The
 * build function returned here runs once per start: it maps the settings, wraps the device in a
 * receive side and a send side, adds a route installer and an ICMP body, and lets the assembly
 * start the tasks. The ICMP body runs its manager beside a small coroutine that turns the stop
 * signal into a call to the manager's stop().
 */
#include "tun_system/assemble_stack.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "route/manager.hpp"

namespace vexa::tun_system {

namespace {

// Forwards to the shared device and keeps it alive. The slots are passed on as a view, so their
// storage must last until the returned task has finished.
class DeviceReceiveSide final : public PacketReceiver {
 public:
  explicit DeviceReceiveSide(std::shared_ptr<tun::TunDevice> device) : device_(std::move(device)) {}
  io::Task<std::expected<std::size_t, base::IoError>> recv_batch(std::span<proto::virtio::PacketSlot> slots) override {
    return device_->recv_batch(slots);
  }
  std::expected<std::size_t, base::IoError> try_recv_batch(std::span<proto::virtio::PacketSlot> slots) override {
    return device_->try_recv_batch(slots);
  }

 private:
  std::shared_ptr<tun::TunDevice> device_;
};

// The sending counterpart, holding its own reference to the same device. The packet bytes are
// viewed and not copied here, so the caller keeps them until the write completes.
class DeviceSendSide final : public PacketSender {
 public:
  explicit DeviceSendSide(std::shared_ptr<tun::TunDevice> device) : device_(std::move(device)) {}
  io::Task<std::expected<void, base::IoError>> write_batch(std::span<const base::ConstByteSpan> packets) override {
    return device_->write_batch(packets);
  }

 private:
  std::shared_ptr<tun::TunDevice> device_;
};

// Ends the manager once its stop signal is up (or the backend failed).
io::Task<void> stop_icmp_manager_on(StopSignalPtr stop, std::shared_ptr<IcmpManager> manager) {
  co_await stop->wait();
  manager->stop();
}

// `spawner` is a plain reference kept by address in the options, so it must outlive the task; the
// other arguments are owned by the coroutine.
io::Task<base::Result<>> run_icmp_manager(io::Spawner& spawner, std::shared_ptr<const IcmpSocketOpener> opener,
                                          std::size_t error_limit, std::shared_ptr<ReaderContext> ctx,
                                          StopSignalPtr stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  IcmpManager::Options options;
  options.jobs = ctx->icmp;
  options.opener = std::move(opener);
  options.sink = IcmpAnswerSink{.queue = ctx->queue,
                                .writer_wake = ctx->items,
                                .counters = std::make_shared<IcmpCounters>(),
                                .error_limit = error_limit};
  options.spawner = &spawner;
  // Captures the record itself and not the context, so a fatal error can be reported without
  // reaching through `ctx`.
  options.on_fatal = [record = ctx->record](const std::string& message, const base::IoError& error) {
    report_system_failure(*record, "tun-system-icmp-manager", message, error);
  };
  // Shared because the stop watcher holds the manager as well as this coroutine.
  auto manager = std::make_shared<IcmpManager>(std::move(options));
  // Named: co_await temporaries (README).
  auto running = manager->run();
  auto stopping = stop_icmp_manager_on(stop, manager);
  // Waits for both sides. If the manager finishes early, the body still stays until the signal is
  // raised, and raising it is what makes a running manager stop.
  co_await (std::move(running) && std::move(stopping));
  co_return base::Result<>{};
}

}  // namespace

std::shared_ptr<PacketReceiver> device_receiver(std::shared_ptr<tun::TunDevice> device) {
  return std::make_shared<DeviceReceiveSide>(std::move(device));
}

std::shared_ptr<PacketSender> device_sender(std::shared_ptr<tun::TunDevice> device) {
  return std::make_shared<DeviceSendSide>(std::move(device));
}

// The opener and the limit are copied into the closure and again into each run, so the body can be
// called more than once. The spawner is held by reference and must outlive both the closure and
// its tasks.
IcmpManagerBody icmp_manager_body(io::Spawner& spawner, std::shared_ptr<const IcmpSocketOpener> opener,
                                  std::size_t error_limit) {
  // The body is a function of its own: a coroutine lambda would read its
  // captures from a closure the caller may already have dropped.
  return [&spawner, opener, error_limit](std::shared_ptr<ReaderContext> ctx, StopSignalPtr stop) {
    return run_icmp_manager(spawner, opener, error_limit, std::move(ctx), std::move(stop));
  };
}

// The name comes from the opened device and not from the settings, so routes are set up on the
// interface that really exists. It is copied because the view may not last.
SystemSettings system_settings_of(const tun::TunSettings& settings, std::string_view ifname) {
  SystemSettings out;
  out.ifname = std::string(ifname);
  out.inet4_address = settings.inet4_address;
  out.inet6_address = settings.inet6_address;
  out.file_descriptor = settings.file_descriptor;
  out.mtu = settings.mtu;
  out.linux_table = settings.iproute2_table_index;
  out.linux_rule_priority = settings.iproute2_rule_index;
  out.auto_route = settings.auto_route;
  out.auto_detect_interface = settings.auto_detect_interface;
  out.icmp_error_limit = kIcmpErrorLimit;
  return out;
}

// Each call makes its own route manager, ICMP opener and failure slot, so starts do not share
// failures. `deps.runtime` is dereferenced and must be non-null and outlive the stack.
tun::TunStackBuild system_stack_build(SystemStackDeps deps) {
  return [deps = std::move(deps)](const tun::TunSettings& settings, tun::OpenedTunDevice opened,
                                  const tun::ResolvedTunProfile&) -> std::expected<tun::TunHandle, base::ErrorPtr> {
    const SystemSettings system = system_settings_of(settings, opened.name);
    SystemParts parts;
    parts.runtime = deps.runtime;
    parts.io = deps.listener_loop();
    parts.loops = deps.worker_loops;
    parts.receiver = device_receiver(opened.device);
    parts.sender = device_sender(opened.device);
    // Both sides hold their own references by now; dropping this one leaves the device's lifetime
    // to them as far as this function is concerned.
    opened.device.reset();
    parts.install = installer_of(route::new_route_manager(deps.on_interface_change));
    parts.icmp_manager = icmp_manager_body(
        *deps.runtime, std::make_shared<IcmpSocketOpener>(kIcmpReplyTimeout, deps.icmp), system.icmp_error_limit);
    parts.slot = std::make_shared<tun::FailureSlot>();
    auto backend = assemble_system_backend(system, std::move(parts));
    // The start's error as the assembly gave it: "assemble tun route: ...".
    if (!backend) return std::unexpected(std::make_shared<const base::IoError>(std::move(backend.error())));
    // Just the handle is passed on. The context needs no owner here, since the running tasks hold
    // it. The explicit move is needed because a member is not moved out implicitly.
    return std::move(backend->handle);
  };
}

}  // namespace vexa::tun_system
