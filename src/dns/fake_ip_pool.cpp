#include "dns/fake_ip_pool.hpp"

#include <algorithm>
#include <array>

#include "dns/fake_ip_memory_store.hpp"
#include "routing/domain_trie.hpp"

namespace vexa::dns {

namespace {

// An address as 16 bytes plus its width (4 or 16), so that both families
// share the arithmetic.
struct WideBytes {
  std::array<std::uint8_t, 16> bytes{};
  unsigned width = 4;
};

WideBytes bytes_of(const base::IpAddr& ip) {
  WideBytes w;
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    std::copy(b.begin(), b.end(), w.bytes.begin());
  } else {
    w.bytes = ip.v6_bytes();
    w.width = 16;
  }
  return w;
}

base::IpAddr addr_of(const WideBytes& w) {
  if (w.width == 4) return base::IpAddr::v4({w.bytes[0], w.bytes[1], w.bytes[2], w.bytes[3]});
  return base::IpAddr::v6(w.bytes);
}

// The mask byte of byte `i` for a prefix of `len` bits.
std::uint8_t mask_byte(unsigned i, unsigned len) {
  if (len >= (i + 1) * 8) return 0xff;
  if (len <= i * 8) return 0;
  return static_cast<std::uint8_t>(0xff << (8 - (len - i * 8)));
}

// ip + n, stopping at the all-ones address of the family.
base::IpAddr add_saturating(const base::IpAddr& ip, unsigned n) {
  WideBytes w = bytes_of(ip);
  unsigned carry = n;
  for (unsigned i = w.width; i-- > 0 && carry != 0;) {
    const unsigned sum = w.bytes[i] + carry;
    w.bytes[i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  if (carry != 0) std::fill(w.bytes.begin(), w.bytes.begin() + w.width, std::uint8_t{0xff});
  return addr_of(w);
}

// ip - 1; the pools only step back from first, which is network + 4.
base::IpAddr minus_one(const base::IpAddr& ip) {
  WideBytes w = bytes_of(ip);
  for (unsigned i = w.width; i-- > 0;) {
    if (w.bytes[i]-- != 0) break;
  }
  return addr_of(w);
}

// Both of one family: big-endian bytes compare as the numbers do.
bool below(const base::IpAddr& a, const base::IpAddr& b) {
  const WideBytes x = bytes_of(a);
  const WideBytes y = bytes_of(b);
  return std::lexicographical_compare(x.bytes.begin(), x.bytes.begin() + x.width, y.bytes.begin(),
                                      y.bytes.begin() + y.width);
}

bool is_lower_ascii(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

FakeIpPool::FakeIpPool(const routing::IpPrefix& range, base::IpAddr network, base::IpAddr broadcast)
    : range_(range),
      network_(network),
      gateway_(add_saturating(network, 1)),
      first_(add_saturating(network, 4)),
      broadcast_(broadcast),
      offset_(minus_one(first_)) {}

base::Result<std::unique_ptr<FakeIpPool>> FakeIpPool::make(const routing::IpPrefix& range) {
  WideBytes net = bytes_of(range.address);
  WideBytes last = net;
  const unsigned len = std::min<unsigned>(range.length, net.width * 8);
  for (unsigned i = 0; i < net.width; ++i) {
    const std::uint8_t m = mask_byte(i, len);
    net.bytes[i] &= m;
    last.bytes[i] = static_cast<std::uint8_t>(net.bytes[i] | ~m);
  }
  std::unique_ptr<FakeIpPool> pool(new FakeIpPool(range, addr_of(net), addr_of(last)));
  if (!below(pool->first_, pool->broadcast_)) return base::fail(base::BaseError::message("ipnet don't have valid ip"));
  return pool;
}

base::Result<std::shared_ptr<FakeIpPool>> FakeIpPool::with_memory_store(const routing::IpPrefix& range) {
  auto pool = make(range);
  if (!pool) return std::unexpected(std::move(pool.error()));
  (*pool)->store_ = std::make_unique<FakeIpMemoryStore>((*pool)->memory_capacity());
  return std::shared_ptr<FakeIpPool>(std::move(*pool));
}

base::Result<std::shared_ptr<FakeIpPool>> FakeIpPool::with_persistent_store(const routing::IpPrefix& range,
                                                                            std::unique_ptr<FakeIpStore> store) {
  auto pool = make(range);
  if (!pool) return std::unexpected(std::move(pool.error()));
  (*pool)->store_ = std::move(store);
  {
    std::lock_guard lock((*pool)->mutex_);
    (*pool)->restore_locked();
  }
  return std::shared_ptr<FakeIpPool>(std::move(*pool));
}

void FakeIpPool::reset_locked() {
  cycle_ = false;
  offset_ = minus_one(first_);
}

void FakeIpPool::restore_locked() {
  cycle_ = store_->get_by_host(kFakeIpCycleKey).has_value();
  const std::optional<base::IpAddr> saved = store_->get_by_host(kFakeIpOffsetKey);
  if (saved && contains(*saved)) {
    offset_ = *saved;
    // A file written while the offset was saved only at a clean stop, then
    // left by a crash, holds an offset behind the names handed out since;
    // before the range wraps those are the addresses right after it.
    if (!cycle_) {
      for (base::IpAddr next = add_saturating(offset_, 1); below(next, broadcast_) && store_->exist(next);
           next = add_saturating(next, 1)) {
        offset_ = next;
      }
    }
    return;
  }
  if (saved || store_->exist(first_)) {
    // State from another range, or mappings without state: neither can be
    // trusted to keep new names off addresses that are still in use. The
    // store may be the running pool's as well (a reload over the cache
    // file), so it is emptied only once this pool is in use.
    reset_locked();
    flush_pending_ = true;
  }
}

void FakeIpPool::settle_locked() {
  if (flush_pending_ && store_->flush_fake_ip()) flush_pending_ = false;
}

std::uint32_t FakeIpPool::memory_capacity() const {
  const unsigned host_bits =
      (network_.is_v4() ? 32u : 128u) - std::min<unsigned>(range_.length, network_.is_v4() ? 32u : 128u);
  if (host_bits > 16) return kMaxMemoryEntries;
  // first .. broadcast - 1: the range less network + 0..3 and broadcast.
  return (std::uint32_t{1} << host_bits) - 5;
}

bool FakeIpPool::same_range(const routing::IpPrefix& range) const {
  return range.length == range_.length && contains(range.address);
}

bool FakeIpPool::contains(const base::IpAddr& ip) const {
  if (ip.is_v4() != network_.is_v4()) return false;
  const WideBytes a = bytes_of(ip);
  const WideBytes n = bytes_of(network_);
  for (unsigned i = 0; i < a.width; ++i) {
    if ((a.bytes[i] & mask_byte(i, range_.length)) != n.bytes[i]) return false;
  }
  return true;
}

base::IpAddr FakeIpPool::lookup(std::string_view host) {
  std::string lowered;
  if (!is_lower_ascii(host)) {
    lowered = routing::lowercase_chars(host);
    host = lowered;
  }
  std::lock_guard lock(mutex_);
  settle_locked();
  if (auto ip = store_->get_by_host(host)) return *ip;
  offset_ = add_saturating(offset_, 1);
  if (!below(offset_, broadcast_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // The offset reaches the store ahead of the mapping, so that any copy of
  // the store (the cache file a crash leaves) holds no mapping past it.
  store_->store_state(offset_, cycle_);
  if (cycle_ || store_->exist(offset_)) store_->del_by_ip(offset_);
  store_->put_by_ip(offset_, std::string(host));
  store_->put_by_host(host, offset_);
  return offset_;
}

std::optional<std::string> FakeIpPool::look_back(const base::IpAddr& ip) {
  std::lock_guard lock(mutex_);
  settle_locked();
  return store_->get_by_ip(ip);
}

base::Result<void> FakeIpPool::flush() {
  std::lock_guard lock(mutex_);
  auto done = store_->flush_fake_ip();
  if (done) {
    reset_locked();
    flush_pending_ = false;
  }
  return done;
}

void FakeIpPool::store_state() {
  std::lock_guard lock(mutex_);
  settle_locked();
  store_->store_state(offset_, cycle_);
}

void FakeIpPool::copy_to(FakeIpPool& other) {
  if (&other == this) return;
  std::lock_guard lock(mutex_);
  std::lock_guard other_lock(other.mutex_);
  store_->copy_to(*other.store_);
  if (other.same_range(range_)) {
    other.offset_ = offset_;
    other.cycle_ = cycle_;
  }
}

base::IpAddr FakeIpPool::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

bool FakeIpPool::cycled() const {
  std::lock_guard lock(mutex_);
  return cycle_;
}

}  // namespace vexa::dns
