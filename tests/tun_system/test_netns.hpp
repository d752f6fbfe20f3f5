// A network namespace for one test: a thread of the test unshares into a
// fresh one (loopback up, sysctls as asked) and runs the test's coroutine
// on an io_context of its own there, so that every socket the coroutine
// opens is in the namespace; the namespace goes when the thread ends, on
// every way out of the test. The rest of the process stays where it was.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "io/runtime.hpp"

namespace vexa::tun_system::test {

namespace asio = boost::asio;

// What the namespace is made with.
struct EchoNetns {
  const char* ping_group_range = "0 2147483647";  // nullptr: left as the kernel sets it
  bool ignore_echo = false;                       // the kernel answers no ping
  bool drop_cap_net_raw = false;                  // the thread gives up CAP_NET_RAW
};

inline bool write_sysctl(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// Capabilities are a thread's own: the others of the test keep theirs.
inline bool drop_net_raw_here() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Prepares the calling thread's namespace; the reason it cannot, or none.
inline std::optional<std::string> enter_echo_netns(const EchoNetns& setup) {
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace (unshare: not root?)";
  if (!loopback_up()) return "cannot bring the namespace's loopback up";
  if (setup.ping_group_range != nullptr &&
      !write_sysctl("/proc/sys/net/ipv4/ping_group_range", setup.ping_group_range)) {
    return "cannot write net.ipv4.ping_group_range in the namespace";
  }
  if (setup.ignore_echo) {
    (void)write_sysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
    (void)write_sysctl("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1");
  }
  if (setup.drop_cap_net_raw && !drop_net_raw_here()) return "cannot drop CAP_NET_RAW";
  // Under an emulator the ping socket may not be translated at all.
  if (setup.ping_group_range != nullptr && std::string(setup.ping_group_range) != "1 0") {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (probe < 0) return "ping sockets are not available here";
    ::close(probe);
  }
  return std::nullopt;
}

// Whether the namespace has IPv6 at all (a kernel may be booted without).
inline bool ipv6_here() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class ContextSpawner final : public io::Spawner {
 public:
  explicit ContextSpawner(asio::io_context& ctx) : ctx_(ctx) {}
  io::TaskHandle spawn(asio::awaitable<void> task) override {
    return io::spawn_task(ctx_.get_executor(), std::move(task));
  }
  io::TaskHandle spawn_on(asio::any_io_executor ex, asio::awaitable<void> task) override {
    return io::spawn_task(std::move(ex), std::move(task));
  }
  asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) override {
    job();
    co_return;
  }
  bool is_multi_thread() const override { return false; }

 private:
  asio::io_context& ctx_;
};

// Runs `body` on a thread inside a fresh namespace, on an io_context of
// that thread, so that every socket it opens is in the namespace. Returns
// the reason to skip, or none once the body has ended.
inline std::optional<std::string> run_in_netns(const EchoNetns& setup,
                                               std::function<asio::awaitable<void>(asio::io_context&)> body) {
  std::optional<std::string> skip;
  std::thread runner([&] {
    skip = enter_echo_netns(setup);
    if (skip) return;
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(ctx, body(ctx), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "the test body threw";
    });
    ctx.run_for(std::chrono::seconds(60));
    if (!done) ADD_FAILURE() << "the test body did not end within 60 s";
  });
  runner.join();
  return skip;
}

}  // namespace vexa::tun_system::test
