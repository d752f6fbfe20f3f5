/*
 * Answers rules on an address's country or AS and on a host's site list by asking a replaceable
 * geodata source. Each match that needs the source takes its own shared_ptr from the slot, so a
 * source replaced meanwhile lives until that match is done. Country codes found are written to the
 * metadata, where later rules for the same connection read them before asking again.
 */
#include "rules/geo.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "base/published.hpp"
#include "base/wire.hpp"
#include "io/slots.hpp"
#include "rules/address.hpp"

namespace vexa::rules {

namespace {

// The function-local static is built on first use, so the slot is ready even for a call made
// during static initialization.
base::Published<GeoSource>& source_slot() {
  static base::Published<GeoSource> slot;
  return slot;
}

std::atomic<bool> g_geodata_mode{false};

bool in_v4(const base::IpAddr::V4Bytes& b, std::uint8_t a0, std::uint8_t a1, unsigned len) {
  const std::uint32_t ip = base::wire::load_be32(b);
  const std::uint32_t net = (std::uint32_t{a0} << 24) | (std::uint32_t{a1} << 16);
  const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  return (ip & mask) == (net & mask);
}

}  // namespace

void set_geo_source(std::shared_ptr<GeoSource> source) { source_slot().publish(std::move(source)); }

std::shared_ptr<GeoSource> geo_source() { return source_slot().get(); }

// Relaxed order is enough as the flag publishes no other data; a match running during a switch
// uses whichever mode it loads.
void set_geodata_mode(bool on) { g_geodata_mode.store(on, std::memory_order_relaxed); }
bool geodata_mode() { return g_geodata_mode.load(std::memory_order_relaxed); }

bool is_lan_address(const base::IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    if (in_v4(b, 10, 0, 8) || in_v4(b, 172, 16, 12) || in_v4(b, 192, 168, 16) || in_v4(b, 127, 0, 8) ||
        in_v4(b, 169, 254, 16) || in_v4(b, 224, 0, 4) || ip.is_unspecified())
      return true;
  } else {
    const auto& b = ip.v6_bytes();
    // Masking with 0xFE lets both 0xFC and 0xFD through, which is fc00::/7.
    if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF || ip.is_unspecified() ||
        ip.is_loopback())
      return true;
  }
  return io::is_fake_broadcast_ip(ip);
}

GeoIpRule::GeoIpRule(std::string code, std::string target, bool source, bool no_resolve)
    : TargetedRule(std::move(target)), code_(std::move(code)), source_(source), no_resolve_(no_resolve) {}

RuleMatch GeoIpRule::match(Metadata& metadata, const MatchHelper& helper) const {
  const auto& ip = rule_address(metadata, helper, source_, no_resolve_);
  if (!ip) return answer(false);
  // Decided from fixed ranges before the source is needed, so it works with no geodata loaded.
  if (code_ == "lan") return answer(is_lan_address(*ip));
  auto& list = source_ ? metadata.source_geo_ip : metadata.destination_geo_ip;
  const auto listed = [&] { return list && std::ranges::find(*list, code_) != list->end(); };
  if (geodata_mode()) {
    // In this mode the list gathers only codes that have already hit, so a code missing from it
    // proves nothing and the source must be asked.
    if (listed()) return answer(true);
    const auto source = geo_source();
    if (!source) return answer(false);
    const auto hit = source->geoip_dat_contains(code_, *ip);
    if (!hit || !*hit) return answer(false);
    if (!list) list.emplace();
    list->push_back(code_);
    return answer(true);
  }
  // In this mode the codes are fetched whole. An address with no codes stores an empty list and is
  // not looked up again, while a failed look-up leaves the list unset and the next rule retries.
  if (!list) {
    const auto source = geo_source();
    if (!source) return answer(false);
    auto codes = source->country_codes(*ip);
    if (!codes) return answer(false);
    list = std::move(*codes);
  }
  return answer(listed());
}

IpAsnRule::IpAsnRule(std::string number, std::string target, bool source, bool no_resolve)
    : TargetedRule(std::move(target)), number_(std::move(number)), source_(source), no_resolve_(no_resolve) {}

RuleMatch IpAsnRule::match(Metadata& metadata, const MatchHelper& helper) const {
  const auto& ip = rule_address(metadata, helper, source_, no_resolve_);
  if (!ip) return answer(false);
  const auto source = geo_source();
  if (!source) return answer(false);
  // The AS text is recorded before the numbers are compared, so a rule that does not match still
  // leaves it in the metadata.
  auto record = source->asn(*ip);
  if (!record) return answer(false);
  (source_ ? metadata.source_ip_asn : metadata.destination_ip_asn) = record->number + " " + record->organization;
  return answer(record->number == number_);
}

GeoSiteRule::GeoSiteRule(std::string code, std::string target)
    : TargetedRule(std::move(target)), code_(std::move(code)) {}

std::string geosite_failure_line(const std::string& code, const std::string& error) {
  return "ZKQ_GEOSITE_LOAD_FAILED country=" + code + " err=" + error + "\n";
}

RuleMatch GeoSiteRule::match(Metadata& metadata, const MatchHelper&) const {
  const std::string& host = rule_host(metadata);
  if (host.empty()) return answer(false);
  const auto source = geo_source();
  const auto hit = source ? source->geosite_contains(code_, host)
                          : std::expected<bool, std::string>(std::unexpect, "geodata is not loaded");
  if (hit) return answer(*hit);
  // Shared by all GEOSITE rules, so a code is reported once per process, even if it later fails
  // with another error. A missing source takes this path too.
  static std::mutex mutex;
  static std::unordered_set<std::string> warned;
  std::lock_guard lock(mutex);
  if (warned.insert(code_).second) {
    const std::string line = geosite_failure_line(code_, hit.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return answer(false);
}

}  // namespace vexa::rules
