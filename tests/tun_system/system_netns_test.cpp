// The system stack over a real TUN device, in a network namespace of its
// own: a forked child unshares one (everything it opens lives and dies
// there), runs the stack, a client, an upstream server and a relay standing
// in for the tunnel, and reports in text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "support/emulation.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_packets.hpp"
#include "tun/device.hpp"
#include "tun_system/assemble.hpp"
#include "tun_system/assemble_stack.hpp"
#include "tun_system/backend.hpp"

namespace vexa::tun_system::system_netns {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sock;

std::string netns_child_report(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNET) != 0) {
      report = "skip: cannot make a network namespace (unshare: not root?)";
    } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      report = "skip: no /dev/net/tun";
    } else {
      report = work();
    }
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) report += "\nthe child died (status " + std::to_string(status) + ")";
  return report;
}

std::string ip_command(std::vector<std::string> args) {
  const auto program = testing::find_program("ip");
  if (!program) return "no ip program";
  args.insert(args.begin(), *program);
  auto done = testing::run_command(args, 20s);
  return done.status == 0 ? std::string() : done.err + done.out;
}

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

// The upstream: one connection, `bytes` of a pattern, then it closes first.
std::thread serve_once(int listener, std::size_t bytes) {
  return std::thread([listener, bytes] {
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) return;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(chunk.size(), bytes - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
      const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    ::close(fd);
  });
}

// The client: connects through the TUN and reads to the end; the count of
// bytes that matched the pattern, or a text of what went wrong.
std::string fetch(const base::SocketAddr& to, std::size_t expected) {
  const bool v6 = !to.ip.is_v4();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(to.port);
    std::memcpy(&in6.sin6_addr, to.ip.v6_bytes().data(), 16);
    addr_len = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(addr);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(to.port);
    const auto bytes = to.ip.v4_bytes();
    std::memcpy(&in4.sin_addr, bytes.data(), 4);
    addr_len = sizeof in4;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    ::close(fd);
    return "connect: " + std::string(std::strerror(errno));
  }
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return "read after " + std::to_string(got) + " bytes: " + std::strerror(errno);
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[static_cast<std::size_t>(i)] != pattern_byte(got + static_cast<std::size_t>(i))) {
        ::close(fd);
        return "byte " + std::to_string(got + static_cast<std::size_t>(i)) + " differs";
      }
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == expected ? std::string() : "got " + std::to_string(got) + " of " + std::to_string(expected) + " bytes";
}

// The tunnel's part: one accepted flow relayed from the upstream; the
// accepted connection goes as soon as the upstream has ended, while the
// kernel still holds the end of it for the client.
io::Task<std::string> relay_one(tun::TunTcpSource& source, base::SocketAddr destination, std::uint16_t upstream_port) {
  auto flow = co_await source.accept();
  if (!flow) co_return "accept: " + flow.error().message();
  if (flow->destination != destination) co_return "destination " + flow->destination.to_string();
  asio::ip::tcp::socket up(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await up.async_connect({asio::ip::address_v4::loopback(), upstream_port},
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "upstream connect: " + ec.message();
  std::vector<std::uint8_t> chunk(32 * 1024);
  for (;;) {
    const std::size_t n =
        co_await up.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    for (std::size_t at = 0; at < n;) {
      auto wrote = co_await flow->conn->write(base::ConstByteSpan(chunk.data() + at, n - at));
      if (!wrote) co_return "write: " + wrote.error().message();
      at += *wrote;
    }
  }
  flow->conn.reset();
  co_return std::string();
}

// What a hostile client on the TUN sends: raw IP bytes handed to the device
// through a packet socket on its interface.
std::string send_hostile(const std::string& ifname) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return "packet socket: " + std::string(std::strerror(errno));
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  const auto client = sock("198.18.0.1:40000");
  auto syn = testing::tun_tcp(client, sock("203.0.113.5:80"), 0x02);
  std::vector<base::Bytes> hostile;
  hostile.push_back(base::Bytes(syn.begin(), syn.begin() + 19));
  for (std::uint8_t offset : {4, 15}) {
    auto bad = syn;
    bad[32] = static_cast<std::uint8_t>(offset << 4);
    hostile.push_back(bad);
  }
  auto fragment = syn;
  fragment[6] = 0x20;
  hostile.push_back(fragment);
  auto lying = syn;
  lying[3] = 200;
  hostile.push_back(lying);
  hostile.push_back(testing::tun_udp(sock("198.18.0.1:5000"), sock("203.0.113.5:53"), "abcd", 7));
  hostile.push_back(testing::tun_icmp(client.ip, *base::IpAddr::parse("203.0.113.5"), 13));
  std::uint32_t seed = 7;
  for (int i = 0; i < 64; ++i) {
    base::Bytes random(20 + i);
    for (auto& b : random) b = static_cast<std::uint8_t>(seed = seed * 1103515245 + 12345);
    random[0] = 0x45;
    hostile.push_back(random);
  }
  for (const auto& packet : hostile) {
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  return {};
}

// An address the namespace takes at once: duplicate detection would keep a
// fresh IPv6 address tentative, and the kernel listener could not bind it.
bool take_ipv6_addresses_at_once() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    FILE* file = std::fopen(path, "w");
    if (!file) return false;
    const bool wrote = std::fputs("0", file) >= 0;
    if (std::fclose(file) != 0 || !wrote) return false;
  }
  return true;
}

// The download goes to `destination` (203.0.113.5:80 or [2001:db8::5]:80,
// both routed into the device); the device carries both families either way.
std::string system_stack_round_trip(std::size_t bytes, base::SocketAddr destination) {
  if (auto failed = ip_command({"link", "set", "lo", "up"}); !failed.empty()) return "lo up: " + failed;
  const bool v6 = !destination.ip.is_v4();
  if (v6 && !take_ipv6_addresses_at_once()) return "skip: no IPv6 in the namespace";
  testing::TestRuntime rt;
  tun::TunDeviceConfig config;
  config.name = "vxs" + std::to_string(::getpid() % 100000);
  config.inet4_address = "198.18.0.1/30";
  if (v6) config.inet6_address = "fdfe:dcba:9876::1/126";
  auto device = tun::TunDevice::open(rt.strand(), config);
  if (!device) return "skip: tun device: " + device.error().message();
  if (auto failed = ip_command({"route", "add", "203.0.113.0/24", "dev", config.name}); !failed.empty()) {
    return "route: " + failed;
  }
  if (v6) {
    if (auto failed = ip_command({"-6", "route", "add", "2001:db8::/32", "dev", config.name}); !failed.empty()) {
      return "route: " + failed;
    }
  }

  SystemSettings settings;
  settings.ifname = config.name;
  settings.inet4_address = config.inet4_address;
  settings.inet6_address = config.inet6_address;
  auto slot = std::make_shared<tun::FailureSlot>();
  SystemParts parts;
  parts.runtime = &rt.runtime();
  parts.io = rt.strand();
  parts.receiver = device_receiver(*device);
  parts.sender = device_sender(*device);
  device->reset();
  parts.icmp_manager = icmp_manager_body(rt.runtime(), std::make_shared<IcmpSocketOpener>());
  parts.slot = slot;
  auto backend = assemble_system_backend(settings, std::move(parts));
  if (!backend) return "assemble: " + backend.error().message();

  std::string report;
  // A packet socket may be out of an emulator's reach; the download is
  // still worth running there.
  const std::string hostile = send_hostile(config.name);
  const bool hostile_sent = hostile.empty();
  if (!hostile_sent && !testing::cpu_emulated()) report += hostile + "\n";

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len);
  // The upstream gives up waiting a while after the relay would have.
  timeval accept_limit{.tv_sec = 150, .tv_usec = 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &accept_limit, sizeof accept_limit);
  std::thread upstream = serve_once(listener, bytes);
  std::string fetched;
  std::thread client([&] { fetched = fetch(destination, bytes); });
  std::string relayed;
  try {
    relayed = rt.run(relay_one(*backend->handle.tcp, destination, ntohs(local.sin_port)), 120s);
  } catch (const std::exception& e) {
    relayed = e.what();
  }
  client.join();
  upstream.join();
  if (!relayed.empty()) report += "relay: " + relayed + "\n";
  if (!fetched.empty()) report += "fetch: " + fetched + "\n";

  const SystemStats& stats = backend->context->record->stats();
  if (hostile_sent && stats.malformed.load() + stats.dropped.load() + stats.device_refused.load() == 0) {
    report += "the hostile packets moved no counter\n";
  }
  if (slot->failure()) report += "failure recorded: " + slot->failure()->text() + "\n";
  auto closed = backend->handle.closer->close();
  if (!closed) {
    report += "close: " + closed.error().message + "\n";
  } else if (!closed->empty()) {
    report += "close left " + tun::snapshot_debug(*closed) + "\n";
  }
  return report;
}

TEST(SystemStackNetns, ADownloadThroughTheDeviceArrivesWholeAfterHostilePackets) {
  // Under emulation every byte costs many instructions: a smaller download
  // still leaves the end of it in the kernel when the relay lets go.
  const std::size_t bytes = testing::cpu_emulated() ? (2u << 20) : (32u << 20);
  std::string skipped;
  for (const char* destination : {"203.0.113.5:80", "[2001:db8::5]:80"}) {
    SCOPED_TRACE(destination);
    const std::string report =
        netns_child_report([bytes, destination] { return system_stack_round_trip(bytes, sock(destination)); });
    if (report.starts_with("skip: ")) {
      skipped += std::string(skipped.empty() ? "" : "; ") + destination + ": " + report.substr(6);
      continue;
    }
    EXPECT_EQ(report, "");
  }
  if (skipped.find("203.0.113.5") != std::string::npos) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "skipped " << skipped << "\n";
}

}  // namespace vexa::tun_system::system_netns
