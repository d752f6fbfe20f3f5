// The TUN device against the kernel, each case in a network namespace of
// its own: a forked child unshares one, does its work and reports in text,
// and the namespace, the interface and every descriptor go with the child.
#include "tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/wire.hpp"
#include "proto/virtio/gro.hpp"
#include "support/emulation.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace vexa::tun::device_test {
namespace {

namespace asio = boost::asio;
namespace wire = base::wire;
using base::Bytes;
using namespace std::chrono_literals;

// Runs `work` in a child with a fresh network namespace; its report, or
// "skip: ..." when the namespace cannot be made.
std::string in_fresh_namespace(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNET) != 0) report = "skip: unshare(CLONE_NEWNET) refused";
    else if (::access("/dev/net/tun", R_OK | W_OK) != 0) report = "skip: no /dev/net/tun";
    else report = work();
    std::size_t at = 0;
    while (at < report.size()) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return report + "\nchild died with status " + std::to_string(status);
  return report;
}

#define TUN_DEVICE_IN_NAMESPACE(report_var, ...)                  \
  const std::string report_var = in_fresh_namespace(__VA_ARGS__); \
  if (report_var.starts_with("skip: ")) GTEST_SKIP() << report_var.substr(6)

std::string ip(std::vector<std::string> args) {
  const auto program = testing::find_program("ip");
  if (!program) return "no ip program";
  args.insert(args.begin(), *program);
  return testing::run_command(args, 20s).out;
}

// Awaits `task` on its own loop, for at most `limit`.
template <class T>
std::optional<T> await_for(asio::io_context& io, io::Task<T> task, std::chrono::seconds limit = 10s) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> io::Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run_for(limit);
  return out;
}

TunDeviceConfig config(std::string name, bool offload, std::uint32_t mtu = 9000) {
  TunDeviceConfig c;
  c.name = std::move(name);
  c.inet4_address = "198.18.0.1/30";
  c.mtu = mtu;
  c.gso_max_size = 65536;
  c.offload = offload;
  return c;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Offload is asked for only where the virtio header comes in this
// program's byte order (an emulator hands it in the host's).
bool offload_testable() { return !testing::cpu_emulated(); }

// An emulator passes the IPv6 address request (the kernel's in6_ifreq) on
// untranslated, so the interface index reaches the kernel in the wrong byte
// order and the request fails "No such device": IPv6 addresses are tested
// natively only.
bool ipv6_addressable() { return !testing::cpu_emulated(); }

// The interface as `ip -d link` and `ip addr` show it: up, with its MTU,
// address and vnet_hdr; an MTU of 65536 or more becomes 9000, 65535 stays.
TEST(TunDevice, OpensTheInterfaceAsConfigured) {
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    std::string out;
    asio::io_context io;
    const struct {
      const char* name;
      bool offload;
      std::uint32_t mtu;
      const char* inet6;
    } cases[] = {{"vx0", true, 65536, "fdfe:dcba:9876::1/126"},
                 {"vx1", false, 65535, "fdfe:dcba:9876::5/64"},
                 {"abcdefghijklmno", false, 1500, ""}};
    for (const auto& c : cases) {
      if (c.offload && !offload_testable()) continue;
      if (*c.inet6 && !ipv6_addressable()) continue;
      TunDeviceConfig wanted = config(c.name, c.offload, c.mtu);
      wanted.inet6_address = c.inet6;
      auto device = TunDevice::open(io.get_executor(), wanted);
      if (!device) return out + c.name + ": " + device.error().message();
      const std::string link = ip({"-d", "link", "show", c.name});
      const std::string addr = ip({"-4", "addr", "show", c.name});
      const std::uint32_t want_mtu = c.mtu >= 65536 ? 9000 : c.mtu;
      out += std::string(c.name) + ":";
      if (!contains(link, "<POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP>")) out += " not up [" + link + "]";
      if (!contains(link, "mtu " + std::to_string(want_mtu) + " ")) out += " mtu wrong [" + link + "]";
      if (!contains(link, c.offload ? "vnet_hdr on" : "vnet_hdr off")) out += " vnet_hdr wrong [" + link + "]";
      if (!contains(addr, "inet 198.18.0.1/30")) out += " address wrong [" + addr + "]";
      const std::string addr6 = ip({"-6", "addr", "show", c.name});
      if (*c.inet6 && !contains(addr6, std::string("inet6 ") + c.inet6)) out += " ipv6 address wrong [" + addr6 + "]";
      if (!*c.inet6 && contains(addr6, "inet6 fdfe")) out += " unasked ipv6 address [" + addr6 + "]";
      const auto summary = (*device)->summary();
      if (summary.name != c.name || summary.vnet_hdr != c.offload || summary.tcp_gro != true || summary.mtu != want_mtu)
        out += " summary wrong";
      out += "\n";
      device->reset();
      if (!ip({"link", "show", c.name}).empty()) out += std::string(c.name) + " outlived its device\n";
    }
    return out;
  });
  std::string want = "abcdefghijklmno:\n";
  if (ipv6_addressable()) want = "vx1:\n" + want;
  if (offload_testable()) want = "vx0:\n" + want;
  EXPECT_EQ(report, want);
}

// The refusals that come before any kernel request, with their texts.
TEST(TunDevice, RefusesNamesAndAddressesBeforeAskingTheKernel) {
  asio::io_context io;
  auto with = [](auto change) {
    TunDeviceConfig c = config("vx0", false);
    change(c);
    return c;
  };
  const struct {
    const char* what;
    TunDeviceConfig config;
    std::string text;
  } cases[] = {
      {"16-byte name", with([](TunDeviceConfig& c) { c.name = "abcdefghijklmnop"; }),
       "open tun device 'abcdefghijklmnop' (fd=0) gso=false: device tun name too long"},
      {"nul in the name", with([](TunDeviceConfig& c) { c.name = std::string("vx\0x", 4); }),
       std::string("open tun device 'vx") + '\0' +
           "x' (fd=0) gso=false: nul byte found in provided data at position: 2"},
      {"no slash", with([](TunDeviceConfig& c) { c.inet4_address = "198.18.0.1"; }),
       "invalid inet4_address 198.18.0.1: missing '/'"},
      {"prefix 33", with([](TunDeviceConfig& c) { c.inet4_address = "198.18.0.1/33"; }),
       "invalid inet4_address prefix 33: must be <= 32"},
      {"bad address", with([](TunDeviceConfig& c) { c.inet4_address = "198.18.0/30"; }),
       "invalid inet4_address 198.18.0/30: invalid IPv4 address syntax"},
      {"bad prefix", with([](TunDeviceConfig& c) { c.inet4_address = "198.18.0.1/3x"; }),
       "invalid inet4_address prefix 3x: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = TunDevice::open(io.get_executor(), c.config);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.text) << c.what;
  }
}

TEST(TunDevice, AddressTextsParseWithTheirPrefixes) {
  const struct {
    const char* text;
    std::uint8_t prefix;
    std::array<std::uint8_t, 4> netmask;
  } ok[] = {{"198.18.0.1/30", 30, {255, 255, 255, 252}},
            {"10.0.0.1/0", 0, {0, 0, 0, 0}},
            {"10.0.0.1/+24", 24, {255, 255, 255, 0}},
            {"10.0.0.1/32", 32, {255, 255, 255, 255}}};
  for (const auto& c : ok) {
    auto got = parse_inet4_address(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->prefix, c.prefix) << c.text;
    EXPECT_EQ(got->netmask(), c.netmask) << c.text;
  }
  EXPECT_EQ(parse_inet6_address("fdfe:dcba:9876::1/126")->prefix, 126);
  EXPECT_EQ(parse_inet6_address("fdfe::1/129").error(), "invalid inet6_address prefix 129: must be <= 128");
  EXPECT_EQ(parse_inet6_address("fdfe::1").error(), "invalid inet6_address fdfe::1: missing '/'");
}

// An adopted descriptor gets no address and no request of the interface;
// its name is the configured one; the device closes it when it goes.
TEST(TunDevice, AdoptsADescriptorWithoutTouchingTheInterface) {
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    std::strcpy(request.ifr_name, "adopt0");
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) return std::string("could not open the test's own device");
    asio::io_context io;
    TunDeviceConfig c;
    c.name = "adopted-name";
    c.fd = fd;
    c.inet6_address = "fdfe:dcba:9876::1/126";  // ignored when adopting
    c.gso_max_size = 65536;
    c.offload = true;
    // The fallback is said on standard error, straight: caught in a file.
    std::FILE* caught = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(caught), 2);
    auto device = TunDevice::open(io.get_executor(), c);
    ::dup2(saved, 2);
    ::close(saved);
    std::string said(256, '\0');
    std::rewind(caught);
    said.resize(std::fread(said.data(), 1, said.size(), caught));
    std::fclose(caught);
    if (!device) return device.error().message();
    std::string out = said + (*device)->name() + " vnet_hdr=" + ((*device)->vnet_hdr() ? "on" : "off") + "\n";
    out += "addresses: [" + ip({"-o", "addr", "show", "adopt0"}) + "]\n";
    out += contains(ip({"link", "show", "adopt0"}), ",UP") ? "up\n" : "down\n";
    device->reset();
    out += ::fcntl(fd, F_GETFD) == -1 ? "closed\n" : "still open\n";
    return out;
  });
  EXPECT_EQ(report,
            "vexa-tun-linux: device 'adopted-name' lacks IFF_VNET_HDR; falling back to plain mode\n"
            "adopted-name vnet_hdr=off\naddresses: []\ndown\nclosed\n");
}

// Where one family's header fields lie, and the peer beyond the device.
struct Family {
  bool v6 = false;
  std::size_t iph = 20;
  std::size_t addr_at = 12;
  std::size_t addr_len = 4;
  std::size_t protocol_at = 9;
  Bytes peer;
};

Family family(bool v6) {
  if (!v6) return {false, 20, 12, 4, 9, {198, 18, 0, 2}};
  return {true, 40, 8, 16, 6, {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
}

// One hand-made TCP handshake over the device, then data both ways: three
// segments in one write batch reach the kernel's socket in order (merged
// into one super-packet in virtio framing), and what the socket sends comes
// out of recv_batch as wire-sized segments with valid checksums, several per
// read when the kernel hands a super-packet over.
std::string tcp_both_ways(bool offload, bool v6) {
  const Family fam = family(v6);
  asio::io_context io;
  TunDeviceConfig wanted = config("vx0", offload);
  if (v6) wanted.inet6_address = "fdfe:dcba:9876::1/126";
  auto opened = TunDevice::open(io.get_executor(), wanted);
  if (!opened) return opened.error().message();
  TunDevice& device = **opened;
  std::vector<Bytes> storage(64, Bytes(2048));
  std::vector<PacketSlot> slots;
  for (auto& s : storage) slots.push_back({s, 0});
  // Packets from the device until `want` says stop; each read's count.
  std::vector<Bytes> seen;
  std::vector<std::size_t> per_read;
  auto read_until = [&](auto want) -> std::string {
    for (int reads = 0; reads < 400 && !want(); ++reads) {
      auto n = await_for(io, device.recv_batch(slots));
      if (!n) return "read timed out";
      if (!*n) return "read: " + n->error().message();
      per_read.push_back(**n);
      for (std::size_t i = 0; i < **n; ++i) seen.emplace_back(slots[i].packet().begin(), slots[i].packet().end());
    }
    return want() ? "" : "never came";
  };
  auto write = [&](const std::vector<Bytes>& packets) {
    std::vector<ConstByteSpan> spans(packets.begin(), packets.end());
    auto done = await_for(io, device.write_batch(spans));
    return !done ? std::string("write timed out") : *done ? std::string() : "write: " + done->error().message();
  };

  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(80);
    std::memcpy(&in6->sin6_addr, fam.peer.data(), 16);
    peer_len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    in->sin_port = htons(80);
    std::memcpy(&in->sin_addr, fam.peer.data(), 4);
    peer_len = sizeof(sockaddr_in);
  }
  // A fresh IPv6 address is usable only once the kernel's address work has
  // run (no duplicate detection on a NOARP link, but still a moment): until
  // then the connect fails at once and is tried again.
  int sock = -1;
  for (int tries = 0; tries < 100; ++tries) {
    sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0 && errno == EINPROGRESS) break;
    ::close(sock);
    sock = -1;
    std::this_thread::sleep_for(50ms);
  }
  if (sock < 0) return "connect failed: " + std::string(std::strerror(errno));
  const std::size_t t = fam.iph;  // the TCP header's offset
  auto is_tcp_to_80 = [&](const Bytes& p) {
    return p.size() >= t + 20 && (p[0] >> 4) == (v6 ? 6 : 4) && p[fam.protocol_at] == 6 &&
           wire::load_be16(ConstByteSpan(p).subspan(t + 2)) == 80;
  };
  auto find_syn = [&]() -> const Bytes* {
    for (const auto& p : seen)
      if (is_tcp_to_80(p) && p[t + 13] == 0x02) return &p;
    return nullptr;
  };
  if (auto e = read_until([&] { return find_syn() != nullptr; }); !e.empty()) return "syn: " + e;
  const Bytes syn_packet = *find_syn();
  const std::uint16_t client_port = wire::load_be16(ConstByteSpan(syn_packet).subspan(t));
  const std::uint32_t client_seq = wire::load_be32(ConstByteSpan(syn_packet).subspan(t + 4));
  const std::uint32_t our_seq = 5000;

  // Packets from the peer's port 80 to the socket.
  auto segment = [&](std::uint32_t seq, std::uint8_t flags, const Bytes& options, const Bytes& payload) {
    const std::size_t tcph = 20 + options.size();
    Bytes p(t + tcph, 0);
    const base::ByteSpan b(p);
    const std::size_t l4 = tcph + payload.size();
    if (v6) {
      p[0] = 0x60;
      wire::store_be16(b.subspan(4), static_cast<std::uint16_t>(l4));
      p[6] = 6;
      p[7] = 64;
    } else {
      p[0] = 0x45;
      wire::store_be16(b.subspan(2), static_cast<std::uint16_t>(t + l4));
      p[8] = 64;
      p[9] = 6;
    }
    // Back to where the SYN came from, whichever source the kernel chose.
    std::copy_n(syn_packet.begin() + static_cast<std::ptrdiff_t>(fam.addr_at + fam.addr_len), fam.addr_len,
                p.begin() + static_cast<std::ptrdiff_t>(fam.addr_at));
    std::copy_n(syn_packet.begin() + static_cast<std::ptrdiff_t>(fam.addr_at), fam.addr_len,
                p.begin() + static_cast<std::ptrdiff_t>(fam.addr_at + fam.addr_len));
    wire::store_be16(b.subspan(t), 80);
    wire::store_be16(b.subspan(t + 2), client_port);
    wire::store_be32(b.subspan(t + 4), seq);
    wire::store_be32(b.subspan(t + 8), client_seq + 1);
    p[t + 12] = static_cast<std::uint8_t>((tcph / 4) << 4);
    p[t + 13] = flags;
    wire::store_be16(b.subspan(t + 14), 65535);
    std::copy(options.begin(), options.end(), p.begin() + static_cast<std::ptrdiff_t>(t + 20));
    p.insert(p.end(), payload.begin(), payload.end());
    const base::ByteSpan all(p);
    if (!v6)
      wire::store_be16(all.subspan(10), static_cast<std::uint16_t>(~proto::virtio::internet_checksum(all.first(20))));
    const auto pseudo = proto::virtio::pseudo_header_sum(6, all.subspan(fam.addr_at, fam.addr_len),
                                                         all.subspan(fam.addr_at + fam.addr_len, fam.addr_len),
                                                         static_cast<std::uint32_t>(l4));
    wire::store_be16(all.subspan(t + 16),
                     static_cast<std::uint16_t>(~proto::virtio::internet_checksum(all.subspan(t), pseudo)));
    return p;
  };
  // MSS 1440: a full segment of either family fits a 1500-byte wire.
  if (auto e = write({segment(our_seq, 0x12, {0x02, 0x04, 0x05, 0xA0}, {})}); !e.empty()) return "syn-ack: " + e;
  pollfd writable{sock, POLLOUT, 0};
  if (::poll(&writable, 1, 10000) != 1) return "connect did not complete";

  Bytes sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<Bytes> data;
  for (std::uint32_t k = 0; k < 3; ++k)
    data.push_back(
        segment(our_seq + 1 + k * 1000, 0x10, {}, Bytes(sent.begin() + k * 1000, sent.begin() + (k + 1) * 1000)));
  const auto merged_before = device.stats().write_merged.load();
  if (auto e = write(data); !e.empty()) return "data: " + e;
  Bytes got;
  for (int tries = 0; tries < 100 && got.size() < sent.size(); ++tries) {
    pollfd readable{sock, POLLIN, 0};
    ::poll(&readable, 1, 100);
    std::uint8_t chunk[4096];
    const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n > 0) got.insert(got.end(), chunk, chunk + n);
  }
  std::string out;
  out += got == sent ? "socket got the 3000 bytes\n" : "socket got " + std::to_string(got.size()) + " bytes\n";
  out += "merged " + std::to_string(device.stats().write_merged.load() - merged_before) + "\n";

  // Ten 1440-byte segments fit the socket's first congestion window.
  Bytes reply(14400);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (::send(sock, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size())) return out + "send failed";
  seen.clear();
  per_read.clear();
  std::map<std::uint32_t, Bytes> by_seq;
  std::size_t largest = 0;
  bool checksums_ok = true;
  auto all_data = [&] {
    for (const auto& p : seen) {
      if (!is_tcp_to_80(p)) continue;
      const std::size_t tcph = std::size_t{static_cast<std::uint8_t>(p[t + 12] >> 4)} * 4;
      if (p.size() <= t + tcph) continue;
      checksums_ok = checksums_ok && proto::virtio::checksum_valid(p, t, 6, v6) &&
                     (v6 || proto::virtio::internet_checksum(ConstByteSpan(p).first(20)) == 0xFFFF);
      largest = std::max(largest, p.size());
      by_seq[wire::load_be32(ConstByteSpan(p).subspan(t + 4))] =
          Bytes(p.begin() + static_cast<std::ptrdiff_t>(t + tcph), p.end());
    }
    seen.clear();
    std::size_t total = 0;
    for (const auto& [seq, payload] : by_seq) total += payload.size();
    return total >= reply.size();
  };
  if (auto e = read_until(all_data); !e.empty()) return out + "reply: " + e;
  Bytes joined;
  for (const auto& [seq, payload] : by_seq) joined.insert(joined.end(), payload.begin(), payload.end());
  out += joined == reply ? "device read the 14400 bytes in order\n" : "device read other bytes\n";
  out += checksums_ok ? "checksums valid\n" : "a checksum is wrong\n";
  out += largest <= 1500 ? "segments fit the wire\n" : "a segment of " + std::to_string(largest) + " bytes\n";
  const std::size_t most = per_read.empty() ? 0 : *std::max_element(per_read.begin(), per_read.end());
  out += most > 1 ? "some read held several\n" : "one per read\n";
  ::close(sock);
  return out;
}

TEST(TunDevice, TcpCrossesTheDeviceBothWays) {
  const std::vector<bool> modes = offload_testable() ? std::vector<bool>{true, false} : std::vector<bool>{false};
  for (const bool v6 : {false, true}) {
    if (v6 && !ipv6_addressable()) continue;
    for (const bool offload : modes) {
      TUN_DEVICE_IN_NAMESPACE(report, [offload, v6] { return tcp_both_ways(offload, v6); });
      std::string want = "socket got the 3000 bytes\n";
      want += offload ? "merged 2\n" : "merged 0\n";
      want += "device read the 14400 bytes in order\nchecksums valid\nsegments fit the wire\n";
      want += offload ? "some read held several\n" : "one per read\n";
      EXPECT_EQ(report, want) << (offload ? "offload" : "plain") << (v6 ? " ipv6" : " ipv4");
    }
  }
}

// Three datagrams of one flow in one batch reach the socket as three, in
// virtio framing as one UDP super-packet; an interface deleted under the
// descriptor ends the next read with EBADFD.
// A socket on the device's address, port 5353.
int udp_socket_on_device() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  at.sin_addr.s_addr = htonl(0xC6120001);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// A 1200-byte datagram of `fill` from 198.18.0.2:40000 to that socket.
Bytes datagram_to_device(std::uint8_t fill) {
  Bytes p(28 + 1200, fill);
  const base::ByteSpan b(p);
  p[0] = 0x45;
  p[1] = 0;
  wire::store_be16(b.subspan(2), static_cast<std::uint16_t>(p.size()));
  wire::store_be32(b.subspan(4), 0);
  p[8] = 64;
  p[9] = 17;
  wire::store_be16(b.subspan(10), 0);
  wire::store_be32(b.subspan(12), 0xC6120002);
  wire::store_be32(b.subspan(16), 0xC6120001);
  wire::store_be16(b.subspan(20), 40000);
  wire::store_be16(b.subspan(22), 5353);
  wire::store_be16(b.subspan(24), 1208);
  wire::store_be16(b.subspan(26), 0);
  wire::store_be16(b.subspan(10), static_cast<std::uint16_t>(~proto::virtio::internet_checksum(b.first(20))));
  const auto pseudo = proto::virtio::pseudo_header_sum(17, b.subspan(12, 4), b.subspan(16, 4), 1208);
  wire::store_be16(b.subspan(26), static_cast<std::uint16_t>(~proto::virtio::internet_checksum(b.subspan(20), pseudo)));
  return p;
}

// The datagrams the socket holds within `limit`, as "length first-byte" lines.
std::string datagrams(int sock, int count, int limit_ms = 5000) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    pollfd readable{sock, POLLIN, 0};
    if (::poll(&readable, 1, limit_ms) != 1) return out + "no more\n";
    char buf[2000];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    out += std::to_string(n) + std::string(" ") + buf[0] + "\n";
  }
  return out;
}

// In plain framing each packet is one write; an empty one ends the batch
// there, after the packets before it went out.
TEST(TunDevice, PlainBatchStopsAtAnEmptyPacket) {
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    asio::io_context io;
    auto opened = TunDevice::open(io.get_executor(), config("vx0", false));
    if (!opened) return opened.error().message();
    const int sock = udp_socket_on_device();
    if (sock < 0) return std::string("bind failed");
    const std::vector<Bytes> packets = {datagram_to_device('a'), {}, datagram_to_device('c')};
    std::vector<ConstByteSpan> spans(packets.begin(), packets.end());
    auto written = await_for(io, (*opened)->write_batch(spans));
    std::string out = !written ? "timed out\n" : *written ? "written\n" : written->error().message() + "\n";
    out += datagrams(sock, 2, 1000);
    ::close(sock);
    return out;
  });
  EXPECT_EQ(report, "empty packet in a plain write batch\n1200 a\nno more\n");
}

TEST(TunDevice, UdpBatchesAndADeletedInterface) {
  if (!offload_testable()) GTEST_SKIP() << "the virtio header comes in the host's order under emulation";
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    asio::io_context io;
    auto opened = TunDevice::open(io.get_executor(), config("vx0", true));
    if (!opened) return opened.error().message();
    TunDevice& device = **opened;
    const int sock = udp_socket_on_device();
    if (sock < 0) return std::string("bind failed");
    const std::vector<Bytes> packets = {datagram_to_device('a'), datagram_to_device('b'), datagram_to_device('c')};
    std::vector<ConstByteSpan> spans(packets.begin(), packets.end());
    auto written = await_for(io, device.write_batch(spans));
    if (!written || !*written) return std::string("write failed");
    std::string out = "merged " + std::to_string(device.stats().write_merged.load()) + "\n";
    out += datagrams(sock, 3);
    // The interface goes while the descriptor is open: the next read fails
    // with EBADFD rather than waiting for ever.
    ip({"link", "del", "vx0"});
    Bytes slot_storage(65536);
    PacketSlot slot{slot_storage, 0};
    auto read = await_for(io, device.recv_batch(std::span<PacketSlot>(&slot, 1)));
    if (!read) return out + "read after delete waited";
    out += *read ? "read after delete succeeded\n"
                 : "read after delete: errno " + std::to_string(read->error().raw_os_error().value_or(0)) + "\n";
    ::close(sock);
    return out;
  });
  EXPECT_EQ(report, "merged 2\n1200 a\n1200 b\n1200 c\nread after delete: errno 77\n");
}

// In virtio framing the staging holds 1..=65536 bytes a packet; a refused
// shape leaves nothing behind (the interface goes with its descriptor).
TEST(TunDevice, StagingShapeIsBoundedAndARefusalLeavesNoInterface) {
  if (!offload_testable()) GTEST_SKIP() << "the virtio header comes in the host's order under emulation";
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    asio::io_context io;
    std::string out;
    for (const std::uint32_t size : {0u, 65537u, 65536u, 1u}) {
      TunDeviceConfig c = config("vx0", true);
      c.gso_max_size = size;
      auto device = TunDevice::open(io.get_executor(), c);
      out += std::to_string(size) + ": " + (device ? std::string("opened") : device.error().message());
      out += ip({"link", "show", "vx0"}).empty() ? ", no interface\n" : ", interface\n";
    }
    return out;
  });
  EXPECT_EQ(report,
            "0: GSO staging shape exceeds the fixed Linux bounds, no interface\n"
            "65537: GSO staging shape exceeds the fixed Linux bounds, no interface\n"
            "65536: opened, interface\n"
            "1: opened, interface\n");
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// The 128 staging buffers of 64 KiB are there for the biggest batch; an
// idle device in virtio framing holds far less than their 8 MiB.
TEST(TunDevice, AnIdleOffloadDeviceCommitsLittleMemory) {
  if (auto reason = testing::cpu_emulated()) GTEST_SKIP() << *reason;
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    asio::io_context io;
    const std::size_t before = resident_kib();
    auto device = TunDevice::open(io.get_executor(), config("vx0", true));
    if (!device) return device.error().message();
    const std::size_t grown = resident_kib() - before;
    return grown <= 1536 ? std::string("small\n") : "grew by " + std::to_string(grown) + " KiB\n";
  });
  EXPECT_EQ(report, "small\n");
}

TEST(TunDevice, ProbeNeedsVirtioFraming) {
  TUN_DEVICE_IN_NAMESPACE(report, [] {
    asio::io_context io;
    std::string out;
    for (const bool offload : {false, true}) {
      if (offload && !offload_testable()) continue;
      auto device = TunDevice::open(io.get_executor(), config(offload ? "vx0" : "vx1", offload));
      if (!device) return device.error().message();
      auto probed = await_for(io, probe_tcp_gro(**device, {198, 18, 0, 1}));
      out += !probed ? std::string("timed out") : *probed ? std::string("ok") : probed->error().message();
      out += std::string(" tcp_gro=") + ((*device)->tcp_gro() ? "on" : "off") + "\n";
    }
    return out;
  });
  std::string want = "tcp gro probe requires the virtio gso mode tcp_gro=on\n";
  if (offload_testable()) want += "ok tcp_gro=on\n";
  EXPECT_EQ(report, want);
}

}  // namespace
}  // namespace vexa::tun::device_test
