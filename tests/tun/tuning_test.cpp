/*
 * Checks how tuning variables and DNS hijack entries are read from text. The tests feed
 * read_tun_tuning a map instead of the process environment and compare both the parsed override
 * and the warning, since a refused value must leave its field empty and be reported once. The
 * cache test counts lookups to show that later calls reuse the first reading.
 */
#include "tun/tuning.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.hpp"

namespace vexa::tun {
namespace {

// The map moves into the returned lookup, which therefore does not depend on the caller's
// argument.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// An empty bytes means the value is refused and the default stays in force.
struct WindowCase {
  const char* value;
  std::optional<std::uint32_t> bytes;
};

TEST(TunTuning, WindowsAreWholeKibInRange) {
  // Accepted values are multiplied by 1024, so 4 gives 4096 and 4096 gives 4194304. Outer spaces
  // and a leading plus are accepted, an inner space is not.
  const WindowCase cases[] = {
      {" 64 ", 65536},
      {"+64", 65536},
      {"4", 4096},
      {"4096", 4194304},
      {"3", std::nullopt},
      {"4097", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-4", std::nullopt},
      {"6 4", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto o = read_tun_tuning(env_of({{"VEXA_TUN_TCP_SEND_WINDOW_KIB", c.value}}));
    EXPECT_EQ(o.tcp_send_window_bytes, c.bytes) << c.value;
    // The receive window has its own variable and must not pick up the send value.
    EXPECT_FALSE(o.tcp_recv_window_bytes);
    const auto warnings = logs.take(log::LogLevel::Warning);
    if (c.bytes) {
      EXPECT_TRUE(warnings.empty()) << c.value;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.value;
      EXPECT_EQ(warnings[0], "[TUN] VEXA_TUN_TCP_SEND_WINDOW_KIB=" + std::string(c.value) +
                                 " 非法（须为 4..=4096 的整数 KiB），沿用默认");
    }
  }
}

TEST(TunTuning, FlowLimitAndShards) {
  testing::LogCapture logs;
  // Zero is a valid flow limit meaning unlimited, kept apart from an absent variable by the
  // override's flag.
  auto o = read_tun_tuning(env_of({{"VEXA_TUN_MAX_LIVE_FLOWS", "0"}, {"VEXA_TUN_NETSTACK_SHARDS", "64"}}));
  EXPECT_EQ(o.max_live_flows, (FlowLimitOverride{true, 0}));
  EXPECT_EQ(o.tcp_shards, 64u);
  EXPECT_TRUE(logs.take_all().empty());

  o = read_tun_tuning(env_of({{"VEXA_TUN_MAX_LIVE_FLOWS", "500"}}));
  EXPECT_EQ(o.max_live_flows, (FlowLimitOverride{false, 500}));

  // 4294967296 is one more than 32 bits can hold; it must be refused, not wrapped to 0, which
  // would mean unlimited.
  for (const char* bad : {"-1", "1k", "4294967296"}) {
    o = read_tun_tuning(env_of({{"VEXA_TUN_MAX_LIVE_FLOWS", bad}}));
    EXPECT_FALSE(o.max_live_flows) << bad;
    EXPECT_EQ(logs.take(log::LogLevel::Warning),
              std::vector<std::string>{"[TUN] VEXA_TUN_MAX_LIVE_FLOWS=" + std::string(bad) +
                                       " 非法（须为非负整数，0 = 不限），沿用默认"});
  }
  // Unlike the flow limit, a shard count of 0 is refused; 65 is just over the upper bound.
  for (const char* bad : {"0", "65"}) {
    o = read_tun_tuning(env_of({{"VEXA_TUN_NETSTACK_SHARDS", bad}}));
    EXPECT_FALSE(o.tcp_shards) << bad;
    EXPECT_EQ(logs.take(log::LogLevel::Warning),
              std::vector<std::string>{"[TUN] VEXA_TUN_NETSTACK_SHARDS=" + std::string(bad) +
                                       " 非法（须为 1..=64 的整数），沿用默认"});
  }
}

TEST(TunTuning, CacheReadsTheEnvironmentOnce) {
  int reads = 0;
  std::string value = "8";
  TunTuningCache cache([&](const char* name) -> std::optional<std::string> {
    ++reads;
    if (std::string_view(name) == "VEXA_TUN_TCP_RECV_WINDOW_KIB") return value;
    return std::nullopt;
  });
  EXPECT_EQ(cache.get().tcp_recv_window_bytes, 8192u);
  // The lookup captures value by reference, so a second reading would give 16384 instead of 8192.
  value = "16";
  EXPECT_EQ(cache.get().tcp_recv_window_bytes, 8192u);
  // The first get() makes four lookups and the second adds none.
  EXPECT_EQ(reads, 4);
}

TEST(TunDnsHijack, NormalisesAndSkips) {
  // The scheme is dropped and lower-case any becomes 0.0.0.0. Entries without a port, the
  // upper-case ANY and the host name are skipped, while duplicates and input order are kept.
  const auto parsed = parse_dns_hijack({"any:53", "udp://any:53", "tcp://0.0.0.0:53", "tcp://8.8.8.8:53", "8.8.8.8",
                                        "ANY:53", "[::]:53", "dns.google:53"});
  std::vector<std::string> texts;
  for (const auto& a : parsed) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0:53", "0.0.0.0:53", "0.0.0.0:53", "8.8.8.8:53", "[::]:53"}));
  EXPECT_TRUE(parse_dns_hijack({}).empty());
  EXPECT_TRUE(parse_dns_hijack({"nonsense", "1.2.3.4"}).empty());
}

}  // namespace
}  // namespace vexa::tun
