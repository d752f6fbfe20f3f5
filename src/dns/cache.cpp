#include "dns/cache.hpp"

#include <algorithm>
#include <limits>
#include <vector>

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

void adjust_message_ttls(Message& message, std::uint32_t ttl) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<Record>& list = *sections(message, i);
    if (list.empty()) continue;
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (const Record& r : list) smallest = std::min(smallest, r.ttl);
    // Unsigned arithmetic wraps: the sum is old - (smallest - ttl) whenever
    // ttl is below smallest, and otherwise at least old (or wrapped past it).
    const std::uint32_t delta = ttl - smallest;
    for (Record& r : list) {
      const std::uint32_t lowered = r.ttl + delta;
      if (lowered == 0) {
        r.ttl = 1;
      } else if (lowered < r.ttl) {
        r.ttl = lowered;
      }
    }
  }
}

void set_message_ttls(Message& message, std::uint32_t ttl) {
  for (std::size_t i = 0; i < 3; ++i)
    for (Record& r : *sections(message, i)) r.ttl = ttl;
}

bool never_cached(const Question& question) {
  return question.qtype == rr::kTXT && question.name.starts_with(kAcmeChallengePrefix);
}

DnsCache::DnsCache(std::size_t capacity, std::shared_ptr<const UnixClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemWallClock>()),
      entries_(base::LruOptions{capacity == 0 ? kDefaultCacheSize : capacity, 0, false, clock_}) {}

std::optional<CachedAnswer> DnsCache::lookup(const std::string& key) {
  const std::int64_t now = clock_->unix_time_now();
  std::lock_guard lock(mutex_);
  CachedAnswer* found = entries_.get(key);
  if (found == nullptr) return std::nullopt;
  if (found->expires < now && now - found->expires > kMaxStaleSeconds) {
    entries_.remove(key);
    return std::nullopt;
  }
  return *found;
}

void DnsCache::store(const std::string& key, const Question& question, const Message& answer) {
  if (never_cached(question)) return;
  Message copy = answer;
  std::erase_if(copy.additional, [](const Record& r) { return r.type == rr::kOPT; });
  bool any = false;
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < 3; ++i)
    for (const Record& r : *sections(copy, i)) {
      any = true;
      ttl = std::min(ttl, r.ttl);
    }
  if (!any || ttl == 0) return;
  const std::int64_t expires = clock_->unix_time_now() + static_cast<std::int64_t>(ttl);
  std::lock_guard lock(mutex_);
  entries_.set_with_expiry(key, CachedAnswer{std::move(copy), expires}, 0);
}

std::optional<DnsCache::Served> DnsCache::serve(const std::string& key) {
  auto hit = lookup(key);
  if (!hit) return std::nullopt;
  const std::int64_t now = clock_->unix_time_now();
  if (hit->expires < now) {
    set_message_ttls(hit->message, 1);
    return Served{std::move(hit->message), true};
  }
  const std::int64_t left = std::min<std::int64_t>(hit->expires - now, std::numeric_limits<std::uint32_t>::max());
  adjust_message_ttls(hit->message, static_cast<std::uint32_t>(left));
  return Served{std::move(hit->message), false};
}

std::size_t DnsCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vexa::dns
