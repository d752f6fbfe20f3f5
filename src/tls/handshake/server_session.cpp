/*
 * Turns a resumable session into bytes and back, and keeps such bytes in a bounded in-memory
 * cache. encode and read mirror each other field by field, so a change to one needs the same
 * change in the other. The cache pairs a hash map with a queue of keys in insertion order; both
 * change under one mutex and hold the same keys. The cache treats values as opaque bytes and does
 * not decode them.
 */
#include "tls/handshake/server_session.hpp"

#include <algorithm>
#include <utility>

#include "base/wire.hpp"
#include "crypto/wipe.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::tls::handshake {

namespace {

std::string key_text(base::ConstByteSpan key) { return std::string(key.begin(), key.end()); }

// The reads of one value; any short field fails the whole.
struct ValueReader {
  base::WireReader r;
  bool ok = true;

  std::uint8_t u8() { return get(r.u8()); }
  std::uint16_t be16() { return get(r.be16()); }
  std::uint32_t be24() { return get(r.be24()); }
  std::uint32_t be32() { return get(r.be32()); }
  std::uint64_t be64() { return get(r.be64()); }
  base::Bytes take(std::size_t n) {
    // A failed length read yields 0, so the take that follows asks for nothing and ok stays false.
    // Callers can therefore read on and test ok once at the end.
    auto part = r.take(n);
    if (!part) {
      ok = false;
      return {};
    }
    return base::Bytes(part->begin(), part->end());
  }

  template <class T>
  T get(base::WireResult<T> value) {
    if (!value) {
      ok = false;
      return T{};
    }
    return *value;
  }
};

}  // namespace

ServerSessionValue::~ServerSessionValue() { crypto::secure_wipe(secret); }

base::Bytes ServerSessionValue::encode() const {
  base::Bytes out;
  base::WireWriter w(out);
  // An optional field is a flag byte, 1 or 0, followed by its value only when the flag is 1.
  w.u8(server_name ? 1 : 0);
  if (server_name) (void)w.u8_prefixed(*server_name);
  w.be16(static_cast<std::uint16_t>(version)).be16(static_cast<std::uint16_t>(suite));
  (void)w.u8_prefixed(secret);
  w.u8(extended_ms ? 1 : 0);
  w.u8(client_cert_chain ? 1 : 0);
  if (client_cert_chain) {
    std::size_t total = 0;
    // Each certificate costs its own bytes plus a 3-byte length: two of 100 and 200 bytes give a
    // total of 306.
    for (const base::Bytes& cert : *client_cert_chain) total += 3 + cert.size();
    w.be24(static_cast<std::uint32_t>(total));
    for (const base::Bytes& cert : *client_cert_chain) w.be24(static_cast<std::uint32_t>(cert.size())).bytes(cert);
  }
  w.u8(alpn ? 1 : 0);
  if (alpn) (void)w.u8_prefixed(*alpn);
  (void)w.be16_prefixed(application_data);
  w.be64(creation_time_sec).be32(age_obfuscation_add);
  return out;
}

std::optional<ServerSessionValue> ServerSessionValue::read(base::ConstByteSpan bytes) {
  ValueReader in{base::WireReader(bytes)};
  ServerSessionValue value;
  if (in.u8() == 1) {
    const base::Bytes name = in.take(in.u8());
    const std::string text(name.begin(), name.end());
    // Checked at once, since the name is about to be parsed as text.
    if (!in.ok || !codec::parse_server_name(text) || !codec::parse_server_name(text)->dns_name()) return std::nullopt;
    value.server_name = text;
  }
  value.version = codec::from_code<codec::ProtocolVersion>(in.be16());
  value.suite = codec::from_code<codec::CipherSuite>(in.be16());
  value.secret = in.take(in.u8());
  value.extended_ms = in.u8() == 1;
  if (in.u8() == 1) {
    const std::uint32_t total = in.be24();
    const base::Bytes chain_bytes = in.take(total);
    base::WireReader chain(chain_bytes);
    std::vector<base::Bytes> certs;
    // The inner reader is confined to the chain's bytes, so a bad certificate length cannot run
    // into the fields after it.
    while (in.ok && !chain.at_end()) {
      auto len = chain.be24();
      if (!len) return std::nullopt;
      auto cert = chain.take(*len);
      if (!cert) return std::nullopt;
      certs.emplace_back(cert->begin(), cert->end());
    }
    value.client_cert_chain = std::move(certs);
  }
  if (in.u8() == 1) value.alpn = in.take(in.u8());
  value.application_data = in.take(in.be16());
  value.creation_time_sec = in.be64();
  value.age_obfuscation_add = in.be32();
  // Leftover bytes are refused as well as missing ones.
  if (!in.ok || !in.r.at_end()) return std::nullopt;
  return value;
}

// SipHash with one compression and three finalisation rounds, keyed by this cache's own random
// key.
std::size_t ServerSessionMemoryCache::KeyHash::operator()(const std::string& bytes) const {
  base::SipHasher hasher(1, 3, key);
  hasher.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return static_cast<std::size_t>(hasher.finish());
}

ServerSessionMemoryCache::ServerSessionMemoryCache(std::size_t size)
    : capacity_(size), map_(size, KeyHash{base::SipKey::random()}) {}

// Replacing a value keeps the key's old place in the queue. A new key that brings the count up to
// capacity_ pushes the oldest out: with a size of 3, the third insert leaves two sessions.
bool ServerSessionMemoryCache::put(base::ConstByteSpan key, base::Bytes value) {
  // Every worker's handshakes pass this one lock: the keys are copied before
  // it, and what leaves the cache is wiped and freed after it.
  std::string k = key_text(key);
  std::string queued = k;
  std::string gone;
  base::Bytes replaced;
  decltype(map_)::node_type evicted;
  {
    std::lock_guard lock(mutex_);
    if (auto found = map_.find(k); found != map_.end()) {
      replaced = std::exchange(found->second, std::move(value));
    } else {
      queue_.push_back(std::move(queued));
      map_.emplace(std::move(k), std::move(value));
      if (queue_.size() >= capacity_) {
        gone = std::move(queue_.front());
        queue_.pop_front();
        // Extracting the node rather than erasing it keeps the secret bytes alive, to be wiped
        // once the lock is released.
        evicted = map_.extract(gone);
      }
    }
  }
  crypto::secure_wipe(replaced);
  if (!evicted.empty()) crypto::secure_wipe(evicted.mapped());
  return true;
}

std::optional<base::Bytes> ServerSessionMemoryCache::get(base::ConstByteSpan key) const {
  std::lock_guard lock(mutex_);
  auto found = map_.find(key_text(key));
  if (found == map_.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a concurrent put or take cannot change it
  // midway.
  return found->second;
}

std::optional<base::Bytes> ServerSessionMemoryCache::take(base::ConstByteSpan key) {
  std::lock_guard lock(mutex_);
  const std::string k = key_text(key);
  auto found = map_.find(k);
  if (found == map_.end()) return std::nullopt;
  base::Bytes value = std::move(found->second);
  map_.erase(found);
  // The key must leave the queue too, or it would still count towards capacity_ and later evict
  // nothing. The search is linear in the number of sessions.
  if (auto at = std::find(queue_.begin(), queue_.end(), k); at != queue_.end()) queue_.erase(at);
  return value;
}

std::size_t ServerSessionMemoryCache::len() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace vexa::tls::handshake
