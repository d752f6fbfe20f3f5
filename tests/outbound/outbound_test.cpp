/*
 * Checks the built-in outbounds against real sockets on loopback. The fixture owns the runtime and
 * hands out dialers that record each request before passing it to a real one. Most tests build an
 * outbound on such a dialer, run a coroutine on the runtime that fills a Metadata and asks for a
 * stream or packet connection, then compare the recorded calls, the connection's own account of
 * itself and the bytes that arrive. The rest read fixed settings without opening a connection. The
 * list of recorded calls is shared state and is kept under a mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter_test_support.hpp"
#include "base/ipv6_probe.hpp"
#include "group/proxy.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;
using base::IpAddr;
using test::addr;
using test::byte_view;
using test::must;
using test::text_of;
using vexa::testing::TestRuntime;

// The codes are written as numbers, not as enumerators, so renumbering the enum fails here. The
// numbers have gaps, and a code without a name, such as 30 or 31, gives an empty text and no
// error.
TEST(AdapterTypeTest, NamesOfTheCodes) {
  const std::vector<std::pair<std::uint32_t, std::string_view>> cases = {
      {0, "Direct"},        {1, "Reject"},       {2, "RejectDrop"}, {3, "Compatible"},
      {4, "Pass"},          {7, "Selector"},     {9, "URLTest"},    {10, "LoadBalance"},
      {12, "ShadowsocksR"}, {13, "Vexa"},        {16, "Http"},      {22, "WireGuard"},
      {26, "AnyTLS"},       {29, "TrustTunnel"}, {30, ""},          {31, ""},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(adapter_type_name(static_cast<AdapterType>(code)), name) << code;
  }
}

// A Dialer that records what it was asked and hands the call to a real one.
class RecordingDialer final : public rt::Dialer {
 public:
  explicit RecordingDialer(rt::DialerPtr inner) : inner_(std::move(inner)) {}
  // A plain function and not a coroutine: the call is recorded when it is made, not when the
  // returned task is awaited, and a dial that later fails is recorded too. Recording has to come
  // first, because the strings are moved away on the next line.
  io::Task<rt::DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override {
    record(network + " " + address);
    return inner_->dial_context(std::move(network), std::move(address));
  }
  io::Task<rt::DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                std::optional<base::SocketAddr> hint) override {
    // The brackets keep an empty address visible, and a missing hint is written as "none", so a
    // call with neither reads "udp [] none".
    record(network + " [" + address + "] " + (hint ? hint->to_string() : "none"));
    return inner_->listen_packet(std::move(network), std::move(address), hint);
  }
  // Returns a copy made under the lock, so a caller can compare it while further calls are being
  // recorded.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  rt::DialerPtr inner_;
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class OutboundTest : public ::testing::Test {
 protected:
  io::RuntimePtr runtime() { return t_.runtime_ptr(); }
  // Each call makes a new recorder, so the calls of two outbounds do not mix. It returns the
  // concrete type because a test that checks the calls needs calls(), which the Dialer interface
  // does not declare here.
  std::shared_ptr<RecordingDialer> dialer() {
    return std::make_shared<RecordingDialer>(
        std::make_shared<rt::RuntimeDialer>(runtime(), rt::RuntimeDialerOptions{}));
  }

  // Tests pass this runtime to the dialers and outbounds and run their coroutines on it. A new
  // fixture is made for each test, so no runtime carries over between them.
  TestRuntime t_;
};

// All four support UDP, the rejecting ones included, and have no server address. What separates
// them beyond name and type is the IP level, true for the two that connect and false for the two
// that reject.
TEST_F(OutboundTest, BuiltinsAnswerFromTheirFixedSettings) {
  struct Case {
    std::shared_ptr<LeafAdapter> outbound;
    std::string name;
    AdapterType kind;
    bool ip_level;
  };
  const std::vector<Case> cases = {
      {builtin_direct(dialer(), runtime()), "DIRECT", AdapterType::Direct, true},
      {builtin_compatible(dialer(), runtime()), "COMPATIBLE", AdapterType::Compatible, true},
      {builtin_reject(dialer(), runtime()), "REJECT", AdapterType::Reject, false},
      {builtin_reject_drop(dialer(), runtime()), "REJECT-DROP", AdapterType::RejectDrop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outbound->name(), c.name);
    EXPECT_EQ(c.outbound->adapter_type(), c.kind);
    EXPECT_EQ(c.outbound->addr(), "");
    EXPECT_TRUE(c.outbound->support_udp());
    EXPECT_FALSE(c.outbound->support_uot());
    EXPECT_EQ(c.outbound->is_ip_level(), c.ip_level);
    // Equal to a default ProxyInfo, so the builders set no interface, routing mark, provider or
    // socket option.
    EXPECT_EQ(c.outbound->proxy_info(), ProxyInfo{});
    Metadata md;
    // A leaf has nothing beneath it, so unwrapping and the group views below answer null, which
    // callers have to check before use.
    EXPECT_EQ(c.outbound->unwrap(md, true), nullptr);
    EXPECT_EQ(c.outbound->as_selectable(), nullptr);
    EXPECT_EQ(c.outbound->group_info(), nullptr);
    EXPECT_EQ(c.outbound->as_group_tester(), nullptr);
  }
  // The type's name is a text of its own and does not follow the upper-case name of the outbound.
  EXPECT_EQ(adapter_type_name(builtin_compatible(dialer(), runtime())->adapter_type()), "Compatible");
}

// The settings are given values that differ from the defaults, so a field dropped in the copy
// shows up. The UDP flag and the address have no place in ProxyInfo and are read through their own
// accessors at the end.
TEST_F(OutboundTest, ProxyInfoCopiesTheBaseSettings) {
  Direct direct(AdapterBase{.kind = AdapterType::Direct,
                            .dialer = dialer(),
                            .runtime = runtime(),
                            .name = "d",
                            .addr = "h:1",
                            .interface = "eth9",
                            .provider_name = "p",
                            .routing_mark = 7,
                            .udp = false,
                            .tfo = true,
                            .mptcp = true});
  EXPECT_EQ(direct.proxy_info(), (ProxyInfo{.interface = "eth9",
                                            .provider_name = "p",
                                            .dialer_proxy = "",
                                            .routing_mark = 7,
                                            .xudp = false,
                                            .tfo = true,
                                            .mptcp = true,
                                            .smux = false}));
  EXPECT_FALSE(direct.support_udp());
  EXPECT_EQ(direct.addr(), "h:1");
}

TEST_F(OutboundTest, DirectDialsTheDestinationAndRelays) {
  const bool v6 = base::system_ipv6_available();
  struct Case {
    std::string listen;
    // Takes the port as an argument because it is not known until the echo server has started.
    std::function<void(Metadata&, std::uint16_t)> fill;
    std::string dialled_host;  // the text the dialer sees, before the port
    std::string remote;        // remote_destination
  };
  std::vector<Case> cases = {
      {"127.0.0.1:0",
       [](Metadata& m, std::uint16_t p) { m.destination_ip = IpAddr::v4(127, 0, 0, 1), m.destination_port = p; },
       "127.0.0.1", "127.0.0.1"},
      // A host name goes to the dialer as it is; the metadata's IP is not used.
      {"127.0.0.1:0",
       [](Metadata& m, std::uint16_t p) {
         m.host = "localhost", m.destination_ip = IpAddr::v4(10, 9, 9, 9), m.destination_port = p;
       },
       "localhost", "127.0.0.1"},
  };
  // The IPv6 row needs a host that can bind [::1], so it is added only where IPv6 works. The
  // dialer sees the address in brackets, to keep its colons apart from the port's, while the
  // remote destination has none.
  if (v6) {
    cases.push_back(
        {"[::1]:0",
         [](Metadata& m, std::uint16_t p) { m.destination_ip = *IpAddr::parse("::1"), m.destination_port = p; },
         "[::1]", "::1"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " via " + c.dialled_host);
    auto d = dialer();
    auto direct = builtin_direct(d, runtime());
    // The coroutine reaches its captures through the closure, a temporary that lives until the end
    // of this statement, so the task has to be finished before run returns.
    t_.run([&]() -> io::Task<> {
      auto echo = co_await test::start_echo(*runtime(), c.listen);
      Metadata md;
      c.fill(md, echo->local.port);
      auto conn = co_await direct->dial_context(md);
      // The fatal gtest assertions use a plain return, which a coroutine may not contain, so a
      // failed setup is thrown instead.
      if (!conn) throw std::runtime_error(conn.error()->message());
      EXPECT_EQ(d->calls(), std::vector<std::string>{"tcp " + c.dialled_host + ":" + std::to_string(echo->local.port)});
      EXPECT_EQ((*conn)->chains(), std::vector<std::string>{"DIRECT"});
      // One entry, as in chains(), and it is empty because the built-in has no provider.
      EXPECT_EQ((*conn)->provider_chains(), std::vector<std::string>{""});
      EXPECT_EQ((*conn)->remote_destination(), c.remote);
      const auto ping = byte_view("ping");
      EXPECT_EQ(must(co_await (*conn)->write(ping)), 4u);
      std::array<std::uint8_t, 16> buf{};
      const auto n = must(co_await (*conn)->read(buf));
      EXPECT_EQ(text_of(std::span(buf).first(n)), "ping");
      (*conn)->close();
    }());
  }
}

// Dials the same closed port twice, through the outbound and through a bare dialer, and compares
// the messages. Any wrapping or prefix added by the outbound would make them differ, and the test
// needs no system-specific error text.
TEST_F(OutboundTest, DirectPassesDialErrorsUnchanged) {
  auto direct = builtin_direct(dialer(), runtime());
  t_.run([&]() -> io::Task<> {
    // A port nothing listens on: the kernel refuses at once.
    auto ex = co_await io::asio::this_coro::executor;
    // Binding to port 0 lets the system pick a free port. Its number is read before the acceptor
    // closes, since a closed socket has no endpoint to ask.
    io::asio::ip::tcp::acceptor probe(ex, {io::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    Metadata md;
    md.destination_ip = IpAddr::v4(127, 0, 0, 1);
    md.destination_port = port;
    auto direct_result = co_await direct->dial_context(md);
    auto raw = std::make_shared<rt::RuntimeDialer>(runtime(), rt::RuntimeDialerOptions{});
    std::string network = "tcp";
    std::string address = md.remote_address();
    auto raw_result = co_await raw->dial_context(std::move(network), std::move(address));
    EXPECT_FALSE(direct_result);
    EXPECT_FALSE(raw_result);
    // The expectations above do not stop the test, and error() may be read only on a failed
    // result, so both are checked again before the comparison.
    if (!direct_result && !raw_result) {
      EXPECT_EQ(direct_result.error()->message(), raw_result.error()->message());
    }
  }());
}

TEST_F(OutboundTest, DirectUdpHintAndEcho) {
  auto d = dialer();
  auto direct = builtin_direct(d, runtime());
  t_.run([&]() -> io::Task<> {
    auto ex = co_await io::asio::this_coro::executor;
    using Udp = io::asio::ip::udp;
    Udp::socket echo(ex, {io::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = echo.local_endpoint().port();

    Metadata mapped;
    mapped.destination_ip = *IpAddr::parse("::ffff:127.0.0.1");
    mapped.destination_port = port;
    auto conn = co_await direct->listen_packet_context(mapped);
    if (!conn) throw std::runtime_error(conn.error()->message());
    // With a name and no address there is nothing to give as a hint. The socket is still opened,
    // and the hint is recorded as "none".
    Metadata by_name;
    by_name.host = "example.test";
    by_name.destination_port = 53;
    auto unhinted = co_await direct->listen_packet_context(by_name);
    EXPECT_TRUE(unhinted);
    EXPECT_EQ(d->calls(), (std::vector<std::string>{"udp [] 127.0.0.1:" + std::to_string(port), "udp [] none"}));
    EXPECT_EQ((*conn)->chains(), std::vector<std::string>{"DIRECT"});
    // Unlike the stream connection, this one reports no remote address, even though it was opened
    // with a destination.
    EXPECT_EQ((*conn)->remote_destination(), "");

    // Out to the echo through a mapped destination, which leaves as IPv4.
    auto out = io::Buffer::with_size(64);
    out.write(byte_view("dgram")).value();
    auto mapped_dest = base::SocksAddr::from_ip(*IpAddr::parse("::ffff:127.0.0.1"), port);
    must(co_await (*conn)->write_packet(std::move(out), std::move(mapped_dest)));
    std::array<std::uint8_t, 64> raw{};
    Udp::endpoint from;
    const auto n = co_await echo.async_receive_from(io::asio::buffer(raw), from, io::asio::use_awaitable);
    EXPECT_EQ(text_of(std::span(raw).first(n)), "dgram");
    // Answers to the endpoint the datagram came from, which is the outbound's own socket.
    co_await echo.async_send_to(io::asio::buffer(raw.data(), n), from, io::asio::use_awaitable);
    auto [reply, source] = must(co_await (*conn)->wait_read_packet());
    EXPECT_EQ(text_of(reply.data()), "dgram");
    // The datagram was sent to the mapped form, yet the reply's source is plain IPv4. Code that
    // matches replies to destinations has to compare them in one form.
    EXPECT_EQ(source, base::SocksAddr::from_ip(IpAddr::v4(127, 0, 0, 1), port));
  }());
}

// With a guard, a UDP session of a client that is not on loopback sends
// nothing to this host's loopback or unspecified addresses.
TEST_F(OutboundTest, DirectUdpKeepsClientsOffLoopbackOffIt) {
  auto direct = builtin_direct(dialer(), runtime(), std::make_shared<const rt::DialGuard>());
  t_.run([&]() -> io::Task<> {
    auto ex = co_await io::asio::this_coro::executor;
    using Udp = io::asio::ip::udp;
    Udp::socket echo(ex, {io::asio::ip::make_address("127.0.0.1"), 0});
    // Without this, the receive for a refused datagram would block for good; now it returns an
    // error at once.
    echo.non_blocking(true);
    const auto port = echo.local_endpoint().port();
    struct Case {
      std::optional<const char*> source;
      const char* destination;
      bool delivered;
    };
    const Case cases[] = {
        {"192.168.1.20", "127.0.0.1", false}, {"192.168.1.20", "::ffff:127.0.0.1", false},
        {"192.168.1.20", "0.0.0.0", false},   {"127.0.0.1", "127.0.0.1", true},
        {std::nullopt, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
      Metadata md;
      if (c.source) md.source_ip = IpAddr::parse(*c.source);
      // Opening succeeds in all rows, with no destination given: the guard judges each datagram's
      // own destination when it is written.
      auto conn = co_await direct->listen_packet_context(md);
      if (!conn) throw std::runtime_error(conn.error()->message());
      auto out = io::Buffer::with_size(64);
      out.write(byte_view("dgram")).value();
      auto dest = base::SocksAddr::from_ip(*IpAddr::parse(c.destination), port);
      auto sent = co_await (*conn)->write_packet(std::move(out), std::move(dest));
      // A refused datagram is reported as an error and not dropped in silence.
      EXPECT_EQ(sent.has_value(), c.delivered) << c.destination;
      // Sent or not, it is in the echo's queue by now when it went out.
      std::array<std::uint8_t, 64> raw{};
      Udp::endpoint from;
      boost::system::error_code ec;
      const auto n = echo.receive_from(io::asio::buffer(raw), from, 0, ec);
      // Checks the wire as well as the result, so a write that reports an error but still sends
      // would be caught. 5 is the length of "dgram"; with nothing queued, the receive sets the
      // error code.
      EXPECT_EQ(!ec && n == 5, c.delivered) << c.source.value_or("(none)") << " -> " << c.destination;
    }
  }());
}

// This connection sends to addresses and does no lookup, so a domain has to be resolved
// beforehand, as resolve_udp does in the next test. The refusal must still give the moved-in
// buffer back to its pool.
TEST_F(OutboundTest, RawPacketConnRefusesDomainsAndReturnsTheBuffer) {
  auto direct = builtin_direct(dialer(), runtime());
  t_.run([&]() -> io::Task<> {
    Metadata md;
    auto conn = co_await direct->listen_packet_context(md);
    if (!conn) throw std::runtime_error(conn.error()->message());
    const auto cls = base::buf::class_index(16384);
    auto buf = io::Buffer::with_size(16384);
    // Read after the buffer has been taken, so its return shows as exactly one more. Read before,
    // taking and returning could cancel out and hide a leak.
    const auto before = base::buf::class_depth(cls);
    auto dest = base::SocksAddr::parse("example.com:53");
    auto r = co_await (*conn)->write_packet(std::move(buf), std::move(dest));
    EXPECT_EQ(r ? "ok" : r.error().message(), "raw packet conn does not support domain destination");
    EXPECT_EQ(base::buf::class_depth(cls), before + 1);
  }());
}

TEST_F(OutboundTest, ResolvePolicies) {
  const auto ip = IpAddr::v4(192, 0, 2, 7);
  struct Case {
    std::string name;
    bool reject;
    std::optional<IpAddr> given;
    std::optional<IpAddr> answer;
    std::optional<IpAddr> want;  // destination after the call
    bool asks;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host resolved", false, std::nullopt, ip, ip, true, ""},
      {"address kept, no lookup", false, IpAddr::v4(10, 0, 0, 1), ip, IpAddr::v4(10, 0, 0, 1), false, ""},
      {"no answer", false, std::nullopt, std::nullopt, std::nullopt, true, "can't resolve ip"},
      {"reject fills 0.0.0.0", true, std::nullopt, ip, IpAddr::v4_unspecified(), false, ""},
      {"reject keeps an address", true, ip, std::nullopt, ip, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives both arms of the conditional one pointer type.
    std::shared_ptr<OutboundAdapter> out = c.reject
                                               ? std::shared_ptr<OutboundAdapter>(builtin_reject(dialer(), runtime()))
                                               : builtin_direct(dialer(), runtime());
    // A new resolver for each row, so its count covers that row's lookups alone.
    test::CountingResolver resolver(c.answer);
    t_.run([&]() -> io::Task<> {
      Metadata md;
      md.host = "name.test";
      md.destination_ip = c.given;
      md.destination_port = 53;
      auto conn = co_await out->listen_packet_context(md);
      if (!conn) throw std::runtime_error(conn.error()->message());
      // The result is written into the metadata itself. When the lookup brings no answer, the
      // destination stays unset and the call fails with "can't resolve ip".
      auto r = co_await (*conn)->resolve_udp(md, resolver);
      EXPECT_EQ(r ? "" : r.error()->message(), c.error);
      EXPECT_EQ(md.destination_ip, c.want);
      // The host name stays beside the address, so later steps can still read it.
      EXPECT_EQ(md.host, "name.test");
      EXPECT_EQ(resolver.asked(), c.asks ? 1 : 0);
    }());
  }
}

}  // namespace
}  // namespace vexa::outbound
