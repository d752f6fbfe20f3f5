// The resolver's answer cache: question keys, TTL arithmetic and the locked
// least-recently-used store with stale serving.
//
// An expired entry keeps being served (with TTL 1, while the resolver
// refreshes it in the background), but not for ever: one expired for more
// than a day is a miss, so a name whose upstream stays dead is not answered
// from week-old data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/unix_time.hpp"
#include "dns/message.hpp"
#include "dns/wire_lru.hpp"

namespace vexa::dns {

// Whole Unix seconds; the resolver's expiry stamps are read from one.
using UnixClock = base::WallClock;

// Entries a cache holds when the configuration sets no size.
inline constexpr std::size_t kDefaultCacheSize = 4096;
// Bytes of answers (and their keys) a cache of the default size holds at
// most, whatever its entry count: a few thousand large answers would
// otherwise pin hundreds of MiB on a router. A larger configured size
// raises it by kCacheBytesPerEntry an entry, several times what a usual
// answer takes, so that the entries asked for still fit.
inline constexpr std::size_t kDefaultCacheBytes = std::size_t{4} << 20;
inline constexpr std::size_t kCacheBytesPerEntry = kDefaultCacheBytes / kDefaultCacheSize;

// The byte budget of a cache of `capacity` entries (0: the default size).
std::size_t cache_byte_budget(std::size_t capacity);
// How long past its expiry an entry may still be served stale.
inline constexpr std::int64_t kMaxStaleSeconds = 24 * 60 * 60;

// The text form of a record type or class ("A", "TXT", "TYPE65280").
std::string type_mnemonic(std::uint16_t type);
std::string class_mnemonic(std::uint16_t qclass);

// ";" + name + TAB + class + TAB + type of the first question; empty when
// the message has none.
std::string question_key(const Message& message);

// Lowers the TTLs of each section separately so that the smallest of the
// section becomes `ttl` (a result of 0 becomes 1); a section whose smallest
// TTL is at or below `ttl` is left as it is.
void adjust_message_ttls(Message& message, std::uint32_t ttl);

// Every TTL of every section set to `ttl`.
void set_message_ttls(Message& message, std::uint32_t ttl);

// The same two on a message in wire form, in place; false (nothing
// changed) when the bytes are not a whole message.
bool adjust_wire_ttls(std::span<std::uint8_t> wire, std::uint32_t ttl);
bool set_wire_ttls(std::span<std::uint8_t> wire, std::uint32_t ttl);

// TXT answers for ACME challenges change while a certificate is issued, and
// a cached one would fail the issuance.
bool never_cached(const Question& question);

struct CachedAnswer {
  Message message;
  std::int64_t expires = 0;  // Unix seconds
};

class DnsCache {
 public:
  // Capacity 0: kDefaultCacheSize; byte budget 0: cache_byte_budget of the
  // capacity. Least recently used entries go past either bound.
  DnsCache(std::size_t capacity, std::shared_ptr<const UnixClock> clock, std::size_t byte_budget = 0);

  // A copy of the entry (now the most recently used); none on a miss or for
  // an entry stale for more than kMaxStaleSeconds (which is dropped).
  std::optional<CachedAnswer> lookup(const std::string& key);

  // Offers a successful answer: stored without its OPT records, for the
  // smallest TTL of its records; an answer with no record (or only OPT) or
  // a TTL of 0 is not stored, and neither is one never_cached refuses.
  // Entries keep the answer's wire bytes, not the decoded message.
  void store(const std::string& key, const Question& question, const Message& answer);

  // The answer as the cache gives it back at this moment: TTLs lowered to
  // the seconds left, or all 1 when the entry has expired (`stale`).
  struct Served {
    Message message;
    bool stale = false;
  };
  std::optional<Served> serve(const std::string& key);

  // The same answer in wire form (its ID that of the answer stored), for
  // callers that send it on without decoding it.
  struct ServedWire {
    Bytes wire;
    bool stale = false;
  };
  std::optional<ServedWire> serve_wire(std::string_view key);

  const std::shared_ptr<const UnixClock>& clock() const { return clock_; }
  std::size_t size() const;
  // Bytes of keys and answers held, the measure of the byte budget.
  std::size_t bytes() const;

 private:
  std::shared_ptr<const UnixClock> clock_;
  // The entry's bytes as stored, and its expiry; none on a miss or for an
  // entry stale for more than kMaxStaleSeconds (which is dropped).
  std::optional<std::pair<Bytes, std::int64_t>> take(std::string_view key, std::int64_t now);

  mutable std::mutex mutex_;
  WireLru entries_;
};

}  // namespace vexa::dns
