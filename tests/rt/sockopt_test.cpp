/*
 * Checks which destinations call for tying a socket to a network interface, then applies the
 * options to a real socket and reads the bound device and mark back from the kernel. The interface
 * comes from the socket's own name first, then the configured default, then the one detected for
 * the destination's address family. The last two live in process-wide state, which the fixture
 * clears before each test and puts back afterwards. Binding comes before marking, so a failed bind
 * leaves the mark unset.
 */
#include "rt/sockopt.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/iface_state.hpp"
#include "support/emulation.hpp"

namespace vexa::rt {
namespace {

using base::AutoDetectedInterface;
using base::IpAddr;
using base::SocketAddr;

// The parse result is dereferenced unchecked, so text must be a valid address literal.
SocketAddr addr(const char* text) { return SocketAddr{*IpAddr::parse(text), 443}; }

TEST(ShouldBindInterface, SkipsLocalAndSpecialDestinations) {
  // The entries probe the ends of their ranges: fe80::/10 runs up to febf, so febf::1 is still
  // link-local. IPv4-mapped addresses are judged by the IPv4 address inside them.
  const char* never[] = {"127.0.0.1", "127.255.0.9",     "::1",       "::ffff:127.0.0.1", "169.254.1.1",
                         "fe80::1",   "febf::1",         "224.0.0.1", "239.1.1.1",        "ff02::1",
                         "0.0.0.0",   "255.255.255.255", "::",        "::ffff:224.0.0.5"};
  for (const char* a : never) EXPECT_FALSE(should_bind_interface(*IpAddr::parse(a))) << a;
  const char* bound[] = {"192.0.2.1",   "8.8.8.8", "169.253.1.1", "223.255.255.255",  "240.0.0.1",
                         "2001:db8::1", "fec0::1", "fe00::1",     "::ffff:192.0.2.1", "::2"};
  for (const char* a : bound) EXPECT_TRUE(should_bind_interface(*IpAddr::parse(a))) << a;
}

TEST(IpRangesAll, CoversBothFamilies) {
  // Both ends are inclusive, and the order is fixed: IPv4 first, then IPv6.
  const auto r = ip_ranges_all();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].start, *IpAddr::parse("0.0.0.0"));
  EXPECT_EQ(r[0].end, *IpAddr::parse("255.255.255.255"));
  EXPECT_EQ(r[1].start, *IpAddr::parse("::"));
  EXPECT_EQ(r[1].end, *IpAddr::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(r[0].ip_protocol, 0);
  EXPECT_EQ(r[1].ip_protocol, 0);
}

// Real sockets and real setsockopt calls: SO_BINDTODEVICE and SO_MARK need
// CAP_NET_RAW / CAP_NET_ADMIN, so the suite skips without them.
class ApplySocketOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cell = base::default_interface_state();
    std::unique_lock lock(cell.mutex);
    // Saved before anything can fail or skip, because TearDown runs in those cases too and writes
    // saved_ back.
    saved_ = cell.state;
    cell.state = {};
    lock.unlock();
    // One IPv6 socket serves the IPv4 cases as well: the destination is only an argument, and
    // nothing is sent.
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    const char lo[] = "lo";
    // A trial bind finds out whether the process has the permission. The length 2 leaves out the
    // terminator, and the empty name that follows undoes the bind, so each test starts with an
    // unbound socket.
    if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, lo, 2) != 0) GTEST_SKIP() << "SO_BINDTODEVICE not permitted";
    ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "", 0);
  }
  void TearDown() override {
    // fd_ is still -1 when the socket could not be created.
    if (fd_ >= 0) ::close(fd_);
    auto& cell = base::default_interface_state();
    std::unique_lock lock(cell.mutex);
    cell.state = saved_;
  }
  void set_state(const base::DefaultInterfaceState& st) {
    auto& cell = base::default_interface_state();
    std::unique_lock lock(cell.mutex);
    cell.state = st;
  }
  std::string bound_device() const {
    // An unbound socket reads back as the empty string. A failed read gives a text that matches
    // neither that nor a device name, so it cannot pass for a result.
    char name[IFNAMSIZ + 1] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<getsockopt failed>";
    return std::string(name, ::strnlen(name, len));
  }
  // Reading the options back needs both to pass through to the kernel.
  static std::optional<std::string> options_unreadable() {
    if (auto reason = vexa::testing::bound_device_unreadable()) return reason;
    return vexa::testing::so_mark_unsupported();
  }
  // A failed read gives 0, just like an unmarked socket; the tests that expect a nonzero mark
  // first check that marks are supported.
  std::uint32_t mark() const {
    std::uint32_t m = 0;
    socklen_t len = sizeof m;
    ::getsockopt(fd_, SOL_SOCKET, SO_MARK, &m, &len);
    return m;
  }

  int fd_ = -1;
  base::DefaultInterfaceState saved_;
};

TEST_F(ApplySocketOptions, BindsNamedInterfaceAndMarks) {
  if (auto reason = options_unreadable()) GTEST_SKIP() << *reason;
  ASSERT_TRUE(apply_socket_options(fd_, "lo", 0x2a, addr("192.0.2.1")));
  EXPECT_EQ(bound_device(), "lo");
  EXPECT_EQ(mark(), 0x2au);
}

TEST_F(ApplySocketOptions, LocalDestinationsAndNoDestinationOnlyMark) {
  if (auto reason = options_unreadable()) GTEST_SKIP() << *reason;
  // The socket is shared by the whole loop, so a bind made by mistake for one address would also
  // show up for those after it.
  for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "fe80::1", "ff02::1", "0.0.0.0"}) {
    ASSERT_TRUE(apply_socket_options(fd_, "lo", 7, addr(a))) << a;
    EXPECT_EQ(bound_device(), "") << a;
    EXPECT_EQ(mark(), 7u) << a;
  }
  // The mark differs from the 7 used above, so a value left over from the loop would not pass.
  ASSERT_TRUE(apply_socket_options(fd_, "lo", 9, std::nullopt));
  EXPECT_EQ(bound_device(), "");
  EXPECT_EQ(mark(), 9u);
}

TEST_F(ApplySocketOptions, MarkZeroLeavesMarkAlone) {
  if (auto reason = vexa::testing::so_mark_unsupported()) GTEST_SKIP() << *reason;
  // A nonzero mark is set first, since on a fresh socket writing 0 would look the same as writing
  // nothing. Comparing with the value read back keeps the test independent of byte order.
  ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_MARK, "\x05\x00\x00\x00", 4), 0);
  const std::uint32_t before = mark();
  ASSERT_TRUE(apply_socket_options(fd_, "", 0, addr("192.0.2.1")));
  EXPECT_EQ(mark(), before);
  EXPECT_EQ(bound_device(), "");
}

TEST_F(ApplySocketOptions, UnknownInterfaceFailsBeforeMark) {
  // The name has 13 characters and fits the kernel's limit, so the error is about a missing device
  // and not a malformed name.
  auto r = apply_socket_options(fd_, "vexa-no-such0", 11, addr("192.0.2.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), ENODEV);
  EXPECT_EQ(mark(), 0u);
}

TEST_F(ApplySocketOptions, DefaultInterfaceNameAndPrecedence) {
  if (auto reason = vexa::testing::bound_device_unreadable()) GTEST_SKIP() << *reason;
  base::DefaultInterfaceState st;
  st.interface_name = "lo";
  // This device does not exist, so choosing the detected name over the default would fail with
  // ENODEV instead of succeeding.
  st.ipv4_interface = AutoDetectedInterface::known("vexa-no-such0");
  set_state(st);
  // The configured default wins over the detected name...
  ASSERT_TRUE(apply_socket_options(fd_, "", 0, addr("192.0.2.1")));
  EXPECT_EQ(bound_device(), "lo");
  // ...and the socket's own interface over both.
  auto r = apply_socket_options(fd_, "vexa-no-such1", 0, addr("192.0.2.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), ENODEV);
}

TEST_F(ApplySocketOptions, AutoDetectedInterfacesByFamily) {
  if (auto reason = options_unreadable()) GTEST_SKIP() << *reason;
  base::DefaultInterfaceState st;
  // Setting the IPv4 side turns detection on for both families, so the IPv6 destination, which has
  // no interface, is refused rather than left unbound.
  st.ipv4_interface = AutoDetectedInterface::known("lo");
  set_state(st);
  auto v6 = apply_socket_options(fd_, "", 3, addr("2001:db8::1"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "auto-detect-interface: IPv6 route unavailable");
  EXPECT_EQ(v6.error().kind(), base::IoErrorKind::NetworkUnreachable);
  EXPECT_EQ(mark(), 0u);
  EXPECT_EQ(bound_device(), "");

  // A mapped address takes the IPv4 interface, although it is written as IPv6.
  ASSERT_TRUE(apply_socket_options(fd_, "", 3, addr("::ffff:192.0.2.1")));
  EXPECT_EQ(bound_device(), "lo");
  EXPECT_EQ(mark(), 3u);

  // Unknown still counts as detection being on: IPv4 has no route and fails, while IPv6 uses its
  // own name.
  st.ipv4_interface = AutoDetectedInterface::unknown();
  st.ipv6_interface = "lo";
  set_state(st);
  auto v4 = apply_socket_options(fd_, "", 0, addr("192.0.2.1"));
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), "auto-detect-interface: IPv4 route unavailable");
  ASSERT_TRUE(apply_socket_options(fd_, "", 0, addr("2001:db8::1")));
  EXPECT_EQ(bound_device(), "lo");

  // An empty detected name is as good as none.
  st.ipv6_interface = "";
  set_state(st);
  EXPECT_FALSE(apply_socket_options(fd_, "", 0, addr("2001:db8::1")));
}

TEST_F(ApplySocketOptions, AutoDetectionOffBindsNothing) {
  // ipv4_interface keeps its default here, which means off, unlike unknown() in the test above.
  base::DefaultInterfaceState st;
  st.ipv6_interface = "lo";  // ignored while detection is off
  set_state(st);
  ASSERT_TRUE(apply_socket_options(fd_, "", 0, addr("2001:db8::1")));
  EXPECT_EQ(bound_device(), "");
}

}  // namespace
}  // namespace vexa::rt
