/*
 * Turns environment variables into checked tuning overrides, and DNS hijack entries into socket
 * addresses. A lookup function supplies the raw text, which is trimmed, parsed and range-checked;
 * a value that fails leaves its override unset. TunTuningCache does this read once and then hands
 * out the stored result. The hijack parser works on its arguments alone and shares no state with
 * the tuning.
 */
#include "tun/tuning.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "log/log.hpp"

namespace vexa::tun {

namespace {

constexpr std::uint32_t kWindowMinKib = 4;
constexpr std::uint32_t kWindowMaxKib = 4096;
constexpr std::uint32_t kShardsMax = 64;

// An unsigned 32-bit decimal: one optional '+', then digits only.
std::optional<std::uint32_t> parse_tuning_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
    // The sum is 64 bits wide and the limit is tested after each digit, so a long digit string
    // cannot wrap: 4294967295 passes, 4294967296 fails on its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The variable's value when it is set and readable text; its number when
// that parses and `valid` accepts it. An unusable number is logged with
// `warning` and gives none.
template <class Valid, class Warning>
std::optional<std::uint32_t> read_tuning_value(const EnvLookup& env, const char* name, Valid valid, Warning warning) {
  auto raw = env(name);
  // Unset or non-UTF-8 text gives none without a log line. A variable set to blanks goes on, fails
  // to parse and is warned about.
  if (!raw || !base::is_utf8(*raw)) return std::nullopt;
  auto value = parse_tuning_u32(base::trim(*raw));
  if (value && valid(*value)) return value;
  log::emit_log(log::LogLevel::Warning, warning(std::string(name), *raw));
  return std::nullopt;
}

std::optional<std::uint32_t> read_window(const EnvLookup& env, const char* name) {
  auto kib = read_tuning_value(
      env, name, [](std::uint32_t v) { return v >= kWindowMinKib && v <= kWindowMaxKib; },
      [](const std::string& n, const std::string& v) {
        return "[TUN] " + n + "=" + v + " 非法（须为 " + std::to_string(kWindowMinKib) + ".." + "=" +
               std::to_string(kWindowMaxKib) + " 的整数 KiB），沿用默认";
      });
  if (!kib) return std::nullopt;
  // The range check bounds the product: 4096 KiB gives 4194304 bytes, which fits 32 bits.
  return *kib * 1024u;
}

}  // namespace

EnvLookup process_environment() { return base::env_value; }

TunTuningOverrides read_tun_tuning(const EnvLookup& env) {
  TunTuningOverrides o;
  o.tcp_recv_window_bytes = read_window(env, "VEXA_TUN_TCP_RECV_WINDOW_KIB");
  o.tcp_send_window_bytes = read_window(env, "VEXA_TUN_TCP_SEND_WINDOW_KIB");
  if (auto flows = read_tuning_value(
          env, "VEXA_TUN_MAX_LIVE_FLOWS", [](std::uint32_t) { return true; },
          [](const std::string& n, const std::string& v) {
            return "[TUN] " + n + "=" + v + " 非法（须为非负整数，0 = 不限），沿用默认";
          })) {
    // Zero becomes {true, 0} and 500 becomes {false, 500}, so `limit` is at least 1 whenever
    // `unlimited` is false.
    o.max_live_flows = *flows == 0 ? FlowLimitOverride{true, 0} : FlowLimitOverride{false, *flows};
  }
  o.tcp_shards = read_tuning_value(
      env, "VEXA_TUN_NETSTACK_SHARDS", [](std::uint32_t v) { return v >= 1 && v <= kShardsMax; },
      [](const std::string& n, const std::string& v) {
        return "[TUN] " + n + "=" + v + " 非法（须为 1..=" + std::to_string(kShardsMax) + " 的整数），沿用默认";
      });
  return o;
}

const TunTuningOverrides& TunTuningCache::get() {
  // Concurrent first callers wait for one read. If that read throws, the flag stays unset and the
  // next call tries again. The returned reference lives as long as the cache.
  std::call_once(once_, [this] { values_ = read_tun_tuning(env_); });
  return values_;
}

std::vector<base::SocketAddr> parse_dns_hijack(const std::vector<std::string>& entries) {
  std::vector<base::SocketAddr> out;
  for (const auto& entry : entries) {
    std::string_view text = entry;
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    std::string replaced;
    for (std::size_t i = 0; i < text.size();) {
      if (text.substr(i, 3) == "any") {
        replaced += "0.0.0.0";
        i += 3;
      } else {
        replaced += text[i++];
      }
    }
    if (auto addr = base::SocketAddr::parse(replaced)) out.push_back(*addr);
  }
  return out;
}

}  // namespace vexa::tun
