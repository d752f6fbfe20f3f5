/*
 * Keeps encoded answers under a text key built from the question and hands them back with their
 * TTLs cut to the time left. store works out one expiry from the smallest TTL; take is the single
 * way out of entries_ and drops what is too old; lookup and serve_wire build on it, and serve on
 * serve_wire. take copies the bytes under mutex_, so decoding and TTL rewriting run without the
 * lock.
 */
#include "dns/cache.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/wire.hpp"

namespace vexa::dns {
namespace {

constexpr std::string_view kAcmeChallengePrefix = "_acme-challenge.";

std::vector<Record>* sections(Message& m, std::size_t i) {
  switch (i) {
    case 0: return &m.answers;
    case 1: return &m.authority;
    default: return &m.additional;
  }
}

}  // namespace

// A number without a name here keeps its digits, as in TYPE65280, so two types never share a
// question key.
std::string type_mnemonic(std::uint16_t type) {
  switch (type) {
    case rr::kA: return "A";
    case rr::kNS: return "NS";
    case rr::kCNAME: return "CNAME";
    case rr::kSOA: return "SOA";
    case rr::kPTR: return "PTR";
    case rr::kMX: return "MX";
    case rr::kTXT: return "TXT";
    case rr::kAAAA: return "AAAA";
    case rr::kSRV: return "SRV";
    case rr::kDNAME: return "DNAME";
    case rr::kOPT: return "OPT";
    case rr::kSVCB: return "SVCB";
    case rr::kHTTPS: return "HTTPS";
    case rr::kANY: return "ANY";
    default: return "TYPE" + std::to_string(type);
  }
}

std::string class_mnemonic(std::uint16_t qclass) {
  switch (qclass) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return "CLASS" + std::to_string(qclass);
  }
}

// Only the first question counts, and its name goes in as it stands, letter case included.
std::string question_key(const Message& message) {
  if (message.questions.empty()) return {};
  const Question& q = message.questions.front();
  std::string key;
  key.reserve(q.name.size() + 16);
  key += ';';
  key += q.name;
  key += '\t';
  key += class_mnemonic(q.qclass);
  key += '\t';
  key += type_mnemonic(q.qtype);
  return key;
}

namespace {

// One record's TTL after a section's smallest TTL moved by `delta` (modulo
// 2^32): the sum is old - (smallest - ttl) whenever ttl is below smallest,
// and otherwise at least old (or wrapped past it), which keeps old. A
// lowered TTL of 0 becomes 1.
std::uint32_t lowered_ttl(std::uint32_t old, std::uint32_t delta) {
  // With a smallest TTL of 100 and a target of 40, delta is 2^32 - 60: 300 becomes 240 and 100
  // becomes 40.
  const std::uint32_t lowered = old + delta;
  if (lowered == 0) return 1;
  return lowered < old ? lowered : old;
}

std::uint32_t get32(std::span<const std::uint8_t> w, std::size_t at) { return base::wire::load_be32(w.subspan(at)); }
void put32(std::span<std::uint8_t> w, std::size_t at, std::uint32_t v) { base::wire::store_be32(w.subspan(at), v); }

}  // namespace

void adjust_message_ttls(Message& message, std::uint32_t ttl) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<Record>& list = *sections(message, i);
    if (list.empty()) continue;
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (const Record& r : list) smallest = std::min(smallest, r.ttl);
    const std::uint32_t delta = ttl - smallest;
    for (Record& r : list) r.ttl = lowered_ttl(r.ttl, delta);
  }
}

void set_message_ttls(Message& message, std::uint32_t ttl) {
  for (std::size_t i = 0; i < 3; ++i)
    for (Record& r : *sections(message, i)) r.ttl = ttl;
}

bool adjust_wire_ttls(std::span<std::uint8_t> wire, std::uint32_t ttl) {
  std::uint32_t smallest[3] = {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
                               std::numeric_limits<std::uint32_t>::max()};
  // The first pass proves the whole message readable before a byte changes and finds the minima;
  // the second writes. r.section indexes smallest, so each section is lowered by its own delta.
  const auto found = for_each_wire_record(
      wire, [&](const WireRecord& r) { smallest[r.section] = std::min(smallest[r.section], get32(wire, r.ttl_at)); });
  if (!found) return false;
  (void)for_each_wire_record(wire, [&](const WireRecord& r) {
    put32(wire, r.ttl_at, lowered_ttl(get32(wire, r.ttl_at), ttl - smallest[r.section]));
  });
  return true;
}

bool set_wire_ttls(std::span<std::uint8_t> wire, std::uint32_t ttl) {
  // This pass writes nothing: it only checks that the walk succeeds, so a broken message is left
  // untouched.
  const auto found = for_each_wire_record(wire, [](const WireRecord&) {});
  if (!found) return false;
  (void)for_each_wire_record(wire, [&](const WireRecord& r) { put32(wire, r.ttl_at, ttl); });
  return true;
}

bool never_cached(const Question& question) {
  return question.qtype == rr::kTXT && question.name.starts_with(kAcmeChallengePrefix);
}

std::size_t cache_byte_budget(std::size_t capacity) {
  if (capacity == 0) capacity = kDefaultCacheSize;
  // Saturates where the product would not fit a size_t (32-bit targets).
  if (capacity > std::numeric_limits<std::size_t>::max() / kCacheBytesPerEntry)
    return std::numeric_limits<std::size_t>::max();
  // At 1024 bytes an entry, 10000 entries give 10240000 bytes, while 100 entries still get the 4
  // MiB floor.
  return std::max(kDefaultCacheBytes, capacity * kCacheBytesPerEntry);
}

// A null clock falls back to the system's wall clock. cache_byte_budget gets the capacity as
// passed, since it maps 0 to the default size itself.
DnsCache::DnsCache(std::size_t capacity, std::shared_ptr<const UnixClock> clock, std::size_t byte_budget)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemWallClock>()),
      entries_(capacity == 0 ? kDefaultCacheSize : capacity,
               byte_budget == 0 ? cache_byte_budget(capacity) : byte_budget) {}

std::optional<std::pair<Bytes, std::int64_t>> DnsCache::take(std::string_view key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.get(key);
  if (!found) return std::nullopt;
  // An entry that expired at 1000 is still returned at 87400, exactly 86400 seconds later, and
  // dropped at 87401.
  if (found->expires < now && now - found->expires > kMaxStaleSeconds) {
    entries_.remove(key);
    return std::nullopt;
  }
  return std::pair{Bytes(found->wire.begin(), found->wire.end()), found->expires};
}

// The TTLs come back as stored; the caller gets the expiry to work out the time left.
std::optional<CachedAnswer> DnsCache::lookup(const std::string& key) {
  auto taken = take(key, clock_->unix_time_now());
  if (!taken) return std::nullopt;
  auto message = decode_message(taken->first);
  if (!message) return std::nullopt;
  return CachedAnswer{std::move(*message), taken->second};
}

void DnsCache::store(const std::string& key, const Question& question, const Message& answer) {
  if (never_cached(question)) return;
  Message copy = answer;
  // OPT goes before the minimum is taken, because its TTL field holds flags and an extended code,
  // not a lifetime.
  std::erase_if(copy.additional, [](const Record& r) { return r.type == rr::kOPT; });
  bool any = false;
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < 3; ++i)
    for (const Record& r : *sections(copy, i)) {
      any = true;
      ttl = std::min(ttl, r.ttl);
    }
  if (!any || ttl == 0) return;
  // An answer that does not encode could not be sent either.
  auto wire = encode_message(copy);
  if (!wire) return;
  const std::int64_t expires = clock_->unix_time_now() + static_cast<std::int64_t>(ttl);
  std::lock_guard lock(mutex_);
  entries_.set(key, *wire, expires);
}

std::optional<DnsCache::ServedWire> DnsCache::serve_wire(std::string_view key) {
  const std::int64_t now = clock_->unix_time_now();
  auto taken = take(key, now);
  if (!taken) return std::nullopt;
  auto& [wire, expires] = *taken;
  if (expires < now) {
    if (!set_wire_ttls(wire, 1)) return std::nullopt;
    return ServedWire{std::move(wire), true};
  }
  // At expires == now nothing is left, and lowered_ttl turns the smallest TTL into 1, not 0. The
  // cap keeps the cast from cutting off high bits if the clock has stepped back. An answer with
  // TTLs 300 and 60 in one section, stored at 1000 and served at 1020, goes out with 280 and 40.
  const std::int64_t left = std::min<std::int64_t>(expires - now, std::numeric_limits<std::uint32_t>::max());
  if (!adjust_wire_ttls(wire, static_cast<std::uint32_t>(left))) return std::nullopt;
  return ServedWire{std::move(wire), false};
}

std::optional<DnsCache::Served> DnsCache::serve(const std::string& key) {
  auto hit = serve_wire(key);
  if (!hit) return std::nullopt;
  auto message = decode_message(hit->wire);
  if (!message) return std::nullopt;
  return Served{std::move(*message), hit->stale};
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t DnsCache::bytes() const {
  std::lock_guard lock(mutex_);
  return entries_.bytes();
}

}  // namespace vexa::dns
