// The system stack as the TUN start builds it over an opened device: the
// device's two sides for the reader and the writer, the route manager's one
// install, the ICMP manager over kernel echo sockets, and the start's error
// for a refused assembly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "io/runtime.hpp"
#include "route/detect.hpp"
#include "tun/device.hpp"
#include "tun/start.hpp"
#include "tun_system/assemble.hpp"
#include "tun_system/icmp_echo.hpp"

namespace vexa::tun_system {

// The device's receive side for the reader and its write side for the
// writer; each holds the device, which closes when both let go.
std::shared_ptr<PacketReceiver> device_receiver(std::shared_ptr<tun::TunDevice> device);
std::shared_ptr<PacketSender> device_sender(std::shared_ptr<tun::TunDevice> device);

// The ICMP manager over `opener`'s echo sockets, its sessions spawned on
// `spawner`; a fatal end is the backend's failure under
// "tun-system-icmp-manager".
IcmpManagerBody icmp_manager_body(io::Spawner& spawner, std::shared_ptr<const IcmpSocketOpener> opener,
                                  std::size_t error_limit = kIcmpErrorLimit);

// The assembly's view of the start's settings.
SystemSettings system_settings_of(const tun::TunSettings& settings, std::string_view ifname);

struct SystemStackDeps {
  io::Runtime* runtime = nullptr;  // runs the tasks; lives as long as the process's TUN
  std::function<boost::asio::any_io_executor()> listener_loop = {};  // a loop for each start's listeners
  std::vector<boost::asio::any_io_executor> worker_loops = {};       // the runtime's workers, one thread each
  route::InterfaceChangeCallback on_interface_change = {};
  IcmpSocketOptions icmp = {};
};

// The builder the TUN start runs for `stack: system`. A refused assembly's
// error is the start's as it is ("assemble tun route: ...").
tun::TunStackBuild system_stack_build(SystemStackDeps deps);

}  // namespace vexa::tun_system
