// The Snell outbound as a `proxies:` entry builds it, against the in-test
// Snell server (written apart from the client) for every version, plain and
// behind simple-obfs's obfs-server in both disguises: a few MiB from a
// loopback target arrive byte for byte, version 2 carries two requests in a
// row on one connection, and version 3 carries datagrams to socat's echo.
#include <gtest/gtest.h>

#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "interop/obfs_server.hpp"
#include "interop/proxy_peers.hpp"
#include "outbound/conn.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/snell/snell.hpp"
#include "rt/rand.hpp"
#include "stream/stream_io.hpp"
#include "support/bytes.hpp"
#include "support/config_nodes.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/snell_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::snell_demo {
namespace {

using vexa::testing::Server;
using vexa::testing::SnellServer;
using vexa::testing::TestRuntime;

// 3,145,728 bytes, which fits the 4-byte count a request carries: `fetch` sends it as 0, 48, 0, 0.
constexpr std::size_t kBody = 3u << 20;

// Answers a 4-byte big-endian count with that many patterned bytes, then
// closes.
std::unique_ptr<Server> byte_source(const std::string& body) {
  // The handler keeps a reference to `body`, so the string must outlive the returned server. The
  // test declares the body first, so it is destroyed last.
  return std::make_unique<Server>([&body](int fd) {
    const std::string n = vexa::testing::read_n(fd, 4);
    if (n.size() != 4) return;
    // Each char passes through `uint8_t` first, or a byte of 0x80 and up could be sign-extended
    // and spoil the sum. A request for 1000 comes as 0, 0, 3, 232 and gives 3 * 256 + 232.
    const std::size_t len = std::size_t{std::uint8_t(n[0])} << 24 | std::size_t{std::uint8_t(n[1])} << 16 |
                            std::size_t{std::uint8_t(n[2])} << 8 | std::uint8_t(n[3]);
    vexa::testing::write_all(fd, body.substr(0, std::min(len, body.size())));
  });
}

// Builds the flow-style YAML map that `SetUp` parses. The psk here must stay equal to the one
// given to `SnellServer` there.
std::string entry(std::uint16_t port, int version, const std::string& obfs) {
  std::string e = "{name: s, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", psk: 'demo psk', version: " + std::to_string(version);
  if (version == 3) e += ", udp: true";
  if (!obfs.empty()) e += ", obfs-opts: {mode: " + obfs + ", host: www.example.com}";
  return e + "}";
}

// Each row is a Snell version and an obfs mode, where an empty mode means no disguise. `SetUp`
// builds the chain from the far end: the Snell server, then obfs-server if a mode is set, then the
// outbound that dials whichever is in front.
class SnellDemo : public ::testing::TestWithParam<std::tuple<int, std::string>> {
 protected:
  void SetUp() override {
    const auto& [version, obfs] = GetParam();
    // A skip here keeps the test body from running with a null `outbound`. Plain rows don't need
    // the program and run without it.
    if (!obfs.empty() && !vexa::testing::find_program("obfs-server")) GTEST_SKIP() << "simple-obfs is not installed";
    server = std::make_unique<SnellServer>(vexa::testing::SnellServerOptions{.version = version, .psk = "demo psk"});
    // The port the entry dials: the Snell server's own for a plain row, obfs-server's for a
    // disguised one, which is started with the Snell server's port as its target.
    std::uint16_t front = server->port();
    if (!obfs.empty()) {
      obfs_server = vexa::testing::ObfsServer::start(obfs, server->port());
      ASSERT_NE(obfs_server, nullptr) << "obfs-server did not start";
      front = obfs_server->port();
    }
    // The outbound gets the same runtime that `fetch` and the UDP test run their coroutines on.
    deps = options::OutboundDeps{.runtime = t.runtime_ptr(),
                                 .rand = std::make_shared<rt::SystemRand>(),
                                 .clock = std::make_shared<base::SystemWallClock>()};
    auto built = hub::parse_proxy(vexa::testing::yaml(entry(front, version, obfs)), hub::ParseProxyOptions{}, deps);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    outbound = std::move(*built);
  }

  // One request to the byte source: the body's bytes, then the end.
  std::string fetch(std::uint16_t target, std::size_t n) {
    // Errors come back as text in the returned string, so a failed dial or write shows up as a
    // mismatch with the expected body and needs no separate check in the callers.
    return t.run([&]() -> io::Task<std::string> {
      Metadata md;
      md.destination_ip = base::IpAddr::v4(127, 0, 0, 1);
      md.destination_port = target;
      auto conn = co_await outbound->dial_context(md);
      if (!conn) co_return "dial: " + conn.error()->message();
      const std::string count =
          vexa::testing::byte_string({int(n >> 24 & 0xFF), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)});
      if (auto w = co_await stream::write_all(**conn, base::text_bytes(count)); !w)
        co_return "write: " + w.error().message();
      std::string got;
      std::vector<std::uint8_t> buf(32768);
      for (;;) {
        // A read gives at most the buffer's 32,768 bytes, so the 3 MiB body takes at least 96
        // rounds.
        auto r = co_await (*conn)->read(buf);
        if (!r) {
          // Eof is the normal end, since the source closes after its answer. Another error is
          // added to what was received, so even a complete body followed by a failure compares
          // unequal.
          if (!r.error().is(base::BaseError::Kind::Eof)) got += "|" + r.error().message();
          break;
        }
        if (*r == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      (void)(*conn)->close();
      co_return got;
    }());
  }

  // Declared first so that it is destroyed last: the outbound and both servers go while the
  // runtime still exists.
  TestRuntime t;
  std::unique_ptr<SnellServer> server;
  std::unique_ptr<vexa::testing::ObfsServer> obfs_server;
  options::OutboundDeps deps;
  OutboundAdapterPtr outbound;
};

TEST_P(SnellDemo, DownloadsArriveByteForByte) {
  const int version = std::get<0>(GetParam());
  const std::string body = vexa::testing::patterned(kBody, 23);
  auto source = byte_source(body);
  const std::string got = fetch(source->port(), kBody);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  if (version == 2) {
    // The second request on the first one's connection, once it is back.
    auto* snell = dynamic_cast<snell::SnellOutbound*>(outbound.get());
    ASSERT_NE(snell, nullptr);
    // `fetch` returning doesn't mean the connection is in the pool yet. Without this wait the
    // second request could dial anew, and the connection count below would be 2.
    ASSERT_TRUE(vexa::testing::eventually([&] { return snell->pool()->idle_count() == 1; }));
    const std::string again = fetch(source->port(), 1000);
    EXPECT_TRUE(again == body.substr(0, 1000)) << again.size();
    EXPECT_EQ(server->connections(), 1u);
    EXPECT_EQ(server->requests_on(0), 2u);
    // Stops the test before the index below could reach into an empty list.
    ASSERT_EQ(server->requests().size(), 2u);
    EXPECT_TRUE(server->requests()[0].client_end_mark);
  }
  // GoogleTest evaluates the streamed message only when the check fails, so `front()` is reached
  // only with at least one problem in the list.
  EXPECT_TRUE(server->problems().empty()) << server->problems().front();
}

// UDP is version 3's.
class SnellUdpDemo : public SnellDemo {};

// Sends one datagram at a time and waits for its echo before the next. Each round adds its verdict
// and the sender's address to `out`, so one string comparison checks payload, source address and
// order together.
TEST_P(SnellUdpDemo, DatagramsReachTheEcho) {
  auto echo = vexa::testing::UdpEcho::start();
  if (!echo) GTEST_SKIP() << "socat is not installed";
  const std::string got = t.run([&]() -> io::Task<std::string> {
    Metadata md;
    // `md` names no destination: each datagram carries its own in `write_packet`.
    auto packets = co_await outbound->listen_packet_context(md);
    if (!packets) co_return "listen: " + packets.error()->message();
    std::string out;
    // socat passes at most 8 KiB through cat in one datagram.
    for (const std::size_t size : {std::size_t{5}, std::size_t{1400}, std::size_t{8000}}) {
      // The size is also the seed, so an echo of an earlier datagram can't pass for the current
      // one.
      const std::string payload = vexa::testing::patterned(size, static_cast<std::uint32_t>(size));
      io::Buffer buf = io::Buffer::with_size(size);
      // The bytes go into the buffer's free space first, and `extend` then counts them as data.
      // The buffer is moved away on sending, so the echo is compared with `payload`.
      std::copy(payload.begin(), payload.end(), buf.free_bytes().begin());
      buf.extend(size);
      const auto to = base::SocksAddr::from_host_port("127.0.0.1", echo->port);
      auto sent = co_await (*packets)->write_packet(std::move(buf), to);
      if (!sent) co_return "write: " + sent.error().message();
      // Larger than the biggest UDP payload, so the size of this buffer can't cut an echo short.
      io::Buffer back = io::Buffer::with_size(65536);
      auto from = co_await (*packets)->read_packet(back);
      if (!from) co_return out + "read: " + from.error().message();
      const std::string echoed(back.data().begin(), back.data().end());
      out += (echoed == payload ? "same " : "differs ") + from->to_string() + ";";
    }
    (void)(*packets)->close();
    co_return out;
  }());
  const std::string from = "127.0.0.1:" + std::to_string(echo->port);
  EXPECT_EQ(got, "same " + from + ";same " + from + ";same " + from + ";");
  EXPECT_TRUE(server->problems().empty()) << server->problems().front();
}

// GoogleTest takes only letters, digits and underscores in these names and wants them unique, so
// an empty mode needs a word of its own: version 1 without obfs is `v1_plain`, version 2 over http
// is `v2_http`.
std::string param_name(const ::testing::TestParamInfo<std::tuple<int, std::string>>& info) {
  const std::string obfs = std::get<1>(info.param);
  return "v" + std::to_string(std::get<0>(info.param)) + (obfs.empty() ? "_plain" : "_" + obfs);
}

INSTANTIATE_TEST_SUITE_P(VersionsAndDisguises, SnellDemo,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values("", "http", "tls")),
                         param_name);
// A suite of its own lets the datagram test run with version 3 alone, three rows, while the
// download test gets all nine combinations.
INSTANTIATE_TEST_SUITE_P(Disguises, SnellUdpDemo,
                         ::testing::Combine(::testing::Values(3), ::testing::Values("", "http", "tls")), param_name);

}  // namespace
}  // namespace vexa::outbound::snell_demo
