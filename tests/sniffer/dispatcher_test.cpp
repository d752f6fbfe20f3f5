// The dispatcher over real loopback connections: what is read, what is
// written into the metadata, when the client is closed, and the skip cache.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>

#include "net/net_test_support.hpp"
#include "sniff_data.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/http.hpp"
#include "sniffer/recover.hpp"
#include "sniffer/tls.hpp"
#include "support/test_runtime.hpp"

namespace vexa::sniffer::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Tcp = boost::asio::ip::tcp;

// In-test matchers: one exact name, one exact address.
class NameIs final : public routing::DomainMatcher {
 public:
  explicit NameIs(std::string name) : name_(std::move(name)) {}
  bool matches(std::string_view host) const override { return host == name_; }

 private:
  std::string name_;
};

class AddressIs final : public routing::IpMatcher {
 public:
  // The parse result is dereferenced unchecked, so `text` must be a valid address literal.
  explicit AddressIs(std::string_view text) : ip_(*base::IpAddr::parse(text)) {}
  bool matches(const base::IpAddr& ip) const override { return ip == ip_; }

 private:
  base::IpAddr ip_;
};

std::shared_ptr<const routing::DomainMatcher> domain_is(std::string name) {
  return std::make_shared<NameIs>(std::move(name));
}
std::shared_ptr<const routing::IpMatcher> ip_is(std::string_view text) { return std::make_shared<AddressIs>(text); }

// For valid port lists alone, as the parse result is dereferenced unchecked.
PortRanges ports(std::string_view text) { return *PortRanges::parse(text); }

// TLS then HTTP on their default ports, no-host connections sniffed.
SnifferSettings default_settings(bool override_destination = true) {
  // The empty port lists ask for each sniffer's defaults; the tests below rely on 443 reaching
  // TLS, 80 reaching HTTP and 8443 reaching neither. `override_destination` decides whether a
  // found name also replaces the host and clears the destination address.
  SnifferSettings s;
  s.enable = true;
  s.parse_pure_ip = true;
  s.entries.push_back({sniff_ports_or_default(SnifferKind::Tls, {}), override_destination});
  s.entries.push_back({sniff_ports_or_default(SnifferKind::Http, {}), override_destination});
  return s;
}

// A connection known by address alone, with no host. It starts in FakeIp mode so that a successful
// sniff, which sets Normal, leaves a visible change.
constant::Metadata pure_ip(std::uint16_t port, std::string ip = "10.0.0.9") {
  constant::Metadata m;
  m.destination_ip = base::IpAddr::parse(ip);
  m.source_ip = base::IpAddr::parse("127.0.0.1");
  m.destination_port = port;
  m.dns_mode = constant::DnsMode::FakeIp;
  return m;
}

// Bytes the client sends: each piece after its pause.
struct Send {
  milliseconds pause;
  Bytes data;
};

// The script is taken by value so that the coroutine frame owns the bytes while a write is
// pending; the socket is a reference and must outlive the task. Pauses add up: each one starts
// when the write before it has finished.
io::Task<> client_sends(Tcp::socket& client, std::vector<Send> script) {
  for (auto& step : script) {
    co_await net::test::pause(step.pause);
    co_await boost::asio::async_write(client, boost::asio::buffer(step.data), boost::asio::use_awaitable);
  }
}

// Whether the client sees the end of the stream (the sniffer closed it).
io::Task<bool> client_sees_eof(Tcp::socket& client) {
  // as_tuple turns the end of the stream into an error code instead of an exception. Arriving data
  // or another error, such as a reset, counts as not seeing the end.
  std::array<std::uint8_t, 16> b{};
  auto [ec, n] =
      co_await client.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec == boost::asio::error::eof;
}

// `took` spans the sniff and the client's script together, since run() waits for both; a script
// with long pauses therefore raises it even if the sniff ended early. `client_closed` can be true
// only when the outcome is ClientClosed.
struct SniffRun {
  SniffOutcome outcome;
  milliseconds took;
  Bytes queued;  // what the sniff left in the buffered connection
  bool client_closed;
};

using SniffCall = std::function<io::Task<SniffOutcome>(io::BufferedConn&, constant::Metadata&)>;

class DispatcherTest : public ::testing::Test {
 protected:
  // One loopback connection: the client plays `script` while `sniff` runs
  // on the accepted side.
  SniffRun run(const SniffCall& sniff, constant::Metadata& m, std::vector<Send> script) {
    // The lambda is a coroutine and its captures live in the closure object, not in the coroutine
    // frame. That holds here because the closure is a temporary of the return statement and lives
    // until t_.run has delivered the result.
    return t_.run([&]() -> io::Task<SniffRun> {
      auto [client, accepted] = co_await net::test::connect_raw();
      // Held by pointer so that the connection can be destroyed in the middle of the test, which
      // the end-of-stream check needs.
      auto conn = std::make_unique<io::BufferedConn>(std::move(accepted));
      const auto start = Clock::now();
      // awaitable && awaitable<void> yields the one value.
      const SniffOutcome outcome = co_await (sniff(*conn, m) && client_sends(client, std::move(script)));
      SniffRun r{outcome, std::chrono::duration_cast<milliseconds>(Clock::now() - start), {}, false};
      // Asks for exactly what is already buffered, so this peek does not wait for the client, and
      // peeking leaves the bytes in place for the checks that follow.
      if (conn->queued() > 0) r.queued = must_bytes(co_await conn->peek(conn->queued()));
      if (outcome == SniffOutcome::ClientClosed) {
        // Closed: no more reads; once the caller drops it the client sees
        // the end of the stream.
        const auto after = co_await conn->peek(conn->queued() + 1);
        // One byte more than is buffered forces a real read, which must fail with Closed; another
        // kind of error, for instance a timeout, does not pass.
        r.client_closed = !after && after.error().kind() == base::BaseError::Kind::Closed;
        // The connection must go before the client reads: the client sees the end of the stream
        // once this side has dropped it, so in the other order the read could wait without end.
        conn.reset();
        r.client_closed = r.client_closed && co_await client_sees_eof(client);
      } else {
        // Still usable and no deadline left behind: a byte sent after a
        // pause longer than the peek deadline (and any sent before but not
        // read yet) arrives.
        auto reader = [&]() -> io::Task<bool> { co_return (co_await conn->peek(conn->queued() + 1)).has_value(); };
        // Both lambdas are named locals because they are coroutines with captures: the closures
        // have to stay alive until the co_await below is done.
        const std::uint8_t probe = 0x5a;
        auto writer = [&]() -> io::Task<> {
          // Waits 200 ms past the peek deadline, so a timer left running by the sniff would fire
          // first and make the reader's peek fail.
          co_await net::test::pause(kPeekDeadline + milliseconds(200));
          co_await boost::asio::async_write(client, boost::asio::buffer(&probe, 1), boost::asio::use_awaitable);
        };
        EXPECT_TRUE(co_await (reader() && writer()));
      }
      co_return r;
    }());
  }
  // An error becomes an empty buffer, so a failed peek shows up as a mismatch in the tests that
  // compare `queued` with what was sent.
  static Bytes must_bytes(base::Result<Bytes> r) { return r ? std::move(*r) : Bytes{}; }

  SniffCall tcp(const SnifferDispatcherPtr& d) {
    return [d](io::BufferedConn& c, constant::Metadata& m) { return TcpSniffHook(d).sniff_tcp(c, m); };
  }
  SniffCall recovery() {
    return [rt = t_.runtime_ptr()](io::BufferedConn& c, constant::Metadata& m) { return recover_host(rt, c, m); };
  }

  testing::TestRuntime t_;
};

// The first 100 bytes are not a whole record, so the sniffer has to wait for the rest, which comes
// 300 ms later and inside the peek deadline. The bytes are only peeked: the next reader must find
// the complete record. With override on, the name replaces the address as the destination.
TEST_F(DispatcherTest, ClientHelloInTwoWritesIsSniffedAndKeptWhole) {
  auto d = std::make_shared<SnifferDispatcher>(default_settings());
  const Bytes record = data_file("curl_client_hello.bin");
  const Bytes head(record.begin(), record.begin() + 100);
  const Bytes tail(record.begin() + 100, record.end());
  auto m = pure_ip(443);
  const SniffRun r = run(tcp(d), m, {{milliseconds(0), head}, {milliseconds(300), tail}});
  EXPECT_EQ(r.outcome, SniffOutcome::Sniffed);
  EXPECT_EQ(r.queued, record);
  EXPECT_EQ(m.sniff_host, "example.com");
  EXPECT_EQ(m.host, "example.com");
  EXPECT_FALSE(m.destination_ip);
  EXPECT_EQ(m.dns_mode, constant::DnsMode::Normal);
}

// "Example.COM:8080" becomes "example.com": the name is lowered and the port cut off. The host
// stays empty and the address stays, because the entry was made without override.
TEST_F(DispatcherTest, WithoutOverrideOnlySniffHostAndDnsModeChange) {
  auto d = std::make_shared<SnifferDispatcher>(default_settings(false));
  auto m = pure_ip(80);
  const Bytes head = bytes_of("GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n");
  const SniffRun r = run(tcp(d), m, {{milliseconds(0), head}});
  EXPECT_EQ(r.outcome, SniffOutcome::Sniffed);
  EXPECT_EQ(r.queued, head);
  EXPECT_EQ(m.sniff_host, "example.com");
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.destination_ip, base::IpAddr::parse("10.0.0.9"));
  EXPECT_EQ(m.dns_mode, constant::DnsMode::Normal);
}

// Each silent connection adds 2 to the destination's failure count, giving 2, 4 and 6, and at 6
// the destination is no longer sniffed. The same dispatcher must serve all the rounds, as it holds
// the counts.
TEST_F(DispatcherTest, SilentClientIsClosedAndItsDestinationSkippedAfterThreeConnections) {
  auto d = std::make_shared<SnifferDispatcher>(default_settings());
  for (int i = 1; i <= 3; ++i) {
    auto m = pure_ip(443);
    const SniffRun r = run(tcp(d), m, {});
    EXPECT_EQ(r.outcome, SniffOutcome::ClientClosed) << i;
    EXPECT_TRUE(r.client_closed) << i;
    // The lower bound shows that the sniffer really waited for about its 1-second peek deadline
    // before closing; the upper one is loose to allow for slow machines.
    EXPECT_GE(r.took, milliseconds(900)) << i;
    EXPECT_LT(r.took, milliseconds(5000)) << i;
    EXPECT_EQ(d->failure_count(m), 2 * i);
  }
  // The fourth connection is neither sniffed nor closed, and nothing is read
  // although the client speaks.
  auto m = pure_ip(443);
  // Finishing in under 500 ms shows that no peek deadline was waited for, and the count staying at
  // 6 shows that a skipped connection is not a new failure.
  const SniffRun r = run(tcp(d), m, {{milliseconds(0), data_file("curl_client_hello.bin")}});
  EXPECT_EQ(r.outcome, SniffOutcome::Unchanged);
  EXPECT_LT(r.took, milliseconds(500));
  EXPECT_EQ(m.sniff_host, "");
  EXPECT_EQ(d->failure_count(m), 6);
  // Another destination port is a key of its own.
  EXPECT_EQ(d->failure_count(pure_ip(444)), 0);
}

TEST_F(DispatcherTest, ForcedHostIsSniffedPastTheSkipCountAndClearsIt) {
  auto settings = default_settings();
  settings.force_domain.push_back(domain_is("force.example"));
  auto d = std::make_shared<SnifferDispatcher>(std::move(settings));
  auto m = pure_ip(443);
  m.host = "force.example";
  // Seven failures are recorded but the count stops at 6. That is the value at which the
  // silent-client test sees a destination skipped, so this sniff goes ahead solely because the
  // host is forced.
  for (int i = 0; i < 7; ++i) d->record_sniff_failure(m);
  EXPECT_EQ(d->failure_count(m), 6);
  const SniffRun r = run(tcp(d), m, {{milliseconds(0), tls_record(client_hello(sni_extension("real.example")))}});
  EXPECT_EQ(r.outcome, SniffOutcome::Sniffed);
  EXPECT_EQ(m.host, "real.example");
  // Looked up with fresh metadata, since the successful sniff has replaced the host in `m` and
  // cleared its address. A success resets the count to 0 instead of lowering it.
  EXPECT_EQ(d->failure_count(pure_ip(443)), 0);
}

// The hello is sent but no entry covers 8443. The empty queue shows that the sniffer did not even
// peek; the bytes are still in the socket, where run() then reads them to prove the connection
// usable.
TEST_F(DispatcherTest, NoEntryForThePortReadsNothing) {
  auto d = std::make_shared<SnifferDispatcher>(default_settings());
  auto m = pure_ip(8443);
  const SniffRun r = run(tcp(d), m, {{milliseconds(0), data_file("curl_client_hello.bin")}});
  EXPECT_EQ(r.outcome, SniffOutcome::Unchanged);
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(d->failure_count(m), 0);
}

TEST_F(DispatcherTest, RefusedHostsLeaveTheDestinationAndCountAFailure) {
  // Both sniffers on 443: an address literal from TLS moves on to HTTP,
  // which finds no method.
  SnifferSettings settings;
  settings.parse_pure_ip = true;
  settings.skip_domain.push_back(domain_is("skip.example"));
  settings.entries.push_back({sniff_ports_or_default(SnifferKind::Tls, {}), true});
  // HTTP is given 443 explicitly so that both entries cover the port and are tried in the order
  // they were added.
  settings.entries.push_back({sniff_ports_or_default(SnifferKind::Http, ports("443")), true});
  auto d = std::make_shared<SnifferDispatcher>(std::move(settings));
  struct Case {
    std::string name;
    // Whether the refusal goes into the failure count. The address literal does, with 1 where a
    // silent client costs 2; a skipped name and a malformed one leave the count at 0.
    bool counted;
  };
  int n = 0;
  for (const Case& c : {Case{"1.2.3.4", true}, Case{"skip.example", false}, Case{"-bad.example", false}}) {
    const std::string destination = "10.1.1." + std::to_string(++n);
    auto m = pure_ip(443, destination);
    const SniffRun r = run(tcp(d), m, {{milliseconds(0), tls_record(client_hello(sni_extension(c.name)))}});
    EXPECT_EQ(r.outcome, SniffOutcome::Unchanged) << c.name;
    EXPECT_EQ(m.sniff_host, "") << c.name;
    EXPECT_EQ(m.destination_ip, base::IpAddr::parse(destination)) << c.name;
    EXPECT_EQ(d->failure_count(m), c.counted ? 1 : 0) << c.name;
  }
}

// Asks should_sniff directly, without a connection. The table fixes the precedence: skip lists
// beat a forced domain, and a forced domain or a mapped DNS mode beats the rule that a connection
// with a known host is left alone.
TEST(ShouldSniff, Table) {
  SnifferSettings s;
  s.parse_pure_ip = true;
  s.force_dns_mapping = true;
  s.force_domain.push_back(domain_is("forced.example"));
  s.skip_dst_address.push_back(ip_is("10.9.9.9"));
  s.skip_src_address.push_back(ip_is("192.168.1.5"));
  const SnifferDispatcher d(std::move(s));
  struct Case {
    std::string name;
    // Applied to a fresh address-only connection, so a row states just what differs from the
    // first, unedited case.
    std::function<void(constant::Metadata&)> edit;
    bool sniffed;
  };
  const Case cases[] = {
      {"pure ip", [](auto&) {}, true},
      {"skipped destination", [](auto& m) { m.destination_ip = base::IpAddr::parse("10.9.9.9"); }, false},
      {"skipped source", [](auto& m) { m.source_ip = base::IpAddr::parse("192.168.1.5"); }, false},
      {"host", [](auto& m) { m.host = "a.example"; }, false},
      {"forced host", [](auto& m) { m.host = "forced.example"; }, true},
      {"redir-host mapping",
       [](auto& m) {
         // The same host as in the "host" row, which is not sniffed; the Mapping mode together
         // with force_dns_mapping turns the answer around.
         m.host = "a.example";
         m.dns_mode = constant::DnsMode::Mapping;
       },
       true},
      {"forced but skipped",
       [](auto& m) {
         // Both the forced name and the skipped address apply here, and the address has to win.
         m.host = "forced.example";
         m.destination_ip = base::IpAddr::parse("10.9.9.9");
       },
       false},
  };
  for (const auto& c : cases) {
    auto m = pure_ip(443);
    // pure_ip starts in FakeIp mode. Normal takes the DNS mode out of play, so that the mapping
    // row alone depends on it.
    m.dns_mode = constant::DnsMode::Normal;
    c.edit(m);
    EXPECT_EQ(d.should_sniff(m), c.sniffed) << c.name;
  }
}

// Port 12345 belongs to no default entry, yet recovery still finds the name in either protocol. As
// with an overriding entry, the host is set, the address dropped and the DNS mode made Normal,
// while the client's bytes stay queued.
TEST_F(DispatcherTest, RecoveryFindsTlsOrHttpHostsOnAnyPort) {
  struct Case {
    Bytes data;
    std::string host;
  };
  for (const Case& c : {Case{tls_record(client_hello(sni_extension("b.c"))), "b.c"},
                        Case{bytes_of("GET / HTTP/1.1\r\nHost: h.example\r\n\r\n"), "h.example"}}) {
    auto m = pure_ip(12345, "198.18.0.9");
    const SniffRun r = run(recovery(), m, {{milliseconds(0), c.data}});
    EXPECT_EQ(r.outcome, SniffOutcome::Sniffed) << c.host;
    EXPECT_EQ(r.queued, c.data) << c.host;
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.sniff_host, c.host);
    EXPECT_FALSE(m.destination_ip);
    EXPECT_EQ(m.dns_mode, constant::DnsMode::Normal);
  }
}

TEST_F(DispatcherTest, RecoveryOfASilentClientClosesItWithinTheLimit) {
  auto m = pure_ip(12345, "198.18.0.9");
  const SniffRun r = run(recovery(), m, {});
  EXPECT_EQ(r.outcome, SniffOutcome::ClientClosed);
  EXPECT_TRUE(r.client_closed);
  // The margin of 1.5 seconds is for connection handling and slow machines; the sniff itself has
  // to end within kRecoveryLimit.
  EXPECT_LT(r.took, kRecoveryLimit + milliseconds(1500));
  EXPECT_EQ(m.host, "");
  // Unlike the dispatcher's own entries, recovery leaves no failure count behind for a silent
  // client, so a later connection to the same address is not skipped.
  EXPECT_EQ(recovery_sniffer()->failure_count(m), 0);
}

TEST_F(DispatcherTest, RecoveryOfUnknownBytesKeepsTheConnection) {
  auto m = pure_ip(12345, "198.18.0.9");
  // The escape \x02 ends at the "g", which is not a hex digit; a word starting with a to f would
  // be swallowed into the escape.
  const Bytes junk = bytes_of("\x01\x02garbage that is neither");
  const SniffRun r = run(recovery(), m, {{milliseconds(0), junk}});
  EXPECT_EQ(r.outcome, SniffOutcome::Unchanged);
  EXPECT_EQ(r.queued, junk);
  EXPECT_EQ(m.destination_ip, base::IpAddr::parse("198.18.0.9"));
}

// The test runtime with sleeps twenty times shorter, so that the recovery
// limit passes before the 1-second peek deadline.
class FastSleeps final : public io::Runtime {
 public:
  // Shares ownership of the real runtime and forwards to it, so tasks still run on the test's
  // executor. The clock is not sped up: now() is passed through, and only sleep() is altered.
  explicit FastSleeps(io::RuntimePtr inner) : inner_(std::move(inner)) {}
  io::TaskHandle spawn(boost::asio::awaitable<void> task) override { return inner_->spawn(std::move(task)); }
  io::TaskHandle spawn_on(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) override {
    return inner_->spawn_on(std::move(ex), std::move(task));
  }
  boost::asio::awaitable<void> spawn_blocking(std::move_only_function<void()> job) override {
    return inner_->spawn_blocking(std::move(job));
  }
  bool is_multi_thread() const override { return inner_->is_multi_thread(); }
  // A sleep of 2 seconds becomes 100 ms. The peek deadline does not shrink with it, which is what
  // lets the recovery limit come first.
  boost::asio::awaitable<void> sleep(io::Duration d) override { return inner_->sleep(d / 20); }
  io::Duration now() const override { return inner_->now(); }

 private:
  io::RuntimePtr inner_;
};

// The order of events is the point: the shortened limit passes, then the 1-second peek deadline
// would fall due, and at 1500 ms the client speaks. Unchanged instead of ClientClosed shows that
// the limit ended the sniff, and run()'s probe afterwards shows that the connection still reads.
TEST_F(DispatcherTest, RecoveryLimitCancelsTheSniffForReal) {
  auto fast = std::make_shared<FastSleeps>(t_.runtime_ptr());
  const SniffCall call = [fast](io::BufferedConn& c, constant::Metadata& m) { return recover_host(fast, c, m); };
  auto m = pure_ip(12345, "198.18.0.9");
  // The client speaks only after the peek deadline would have closed it.
  const Bytes late = tls_record(client_hello(sni_extension("late.example")));
  const SniffRun r = run(call, m, {{milliseconds(1500), late}});
  // Had the sniff gone on, it would have found the late name.
  EXPECT_EQ(r.outcome, SniffOutcome::Unchanged);
  // The cancelled peek neither closed the client nor kept reading: the late
  // bytes are still there to be read, and nothing was written to the metadata.
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.destination_ip, base::IpAddr::parse("198.18.0.9"));
}

}  // namespace
}  // namespace vexa::sniffer::test
