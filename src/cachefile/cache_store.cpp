/*
 * Turns each store call into one short visit to the cache file: getters copy what they need out
 * under the shared lock, setters change the record under the exclusive lock and ask for a write
 * once it is released. Both directions of a fake-IP mapping share one byte-keyed table per family,
 * host text leading to address bytes and address bytes to host text. Each direction is put by its
 * own call, so a reader can meet one without the other.
 */
#include "cachefile/cache_store.hpp"

#include <atomic>

namespace vexa::cachefile {

namespace {

// Relaxed order is enough here: the flag stands alone and publishes no other data.
std::atomic<bool> g_store_selected{true};

// The 4 or 16 bytes of an address, in network order.
struct AddrKey {
  // Only the first `len` bytes are set; for an IPv4 address the other twelve stay uninitialised,
  // so read through view().
  std::uint8_t bytes[16];
  std::size_t len;
  explicit AddrKey(const base::IpAddr& ip) {
    if (ip.is_v4()) {
      const auto b = ip.v4_bytes();
      std::copy(b.begin(), b.end(), bytes);
      len = 4;
    } else {
      const auto& b = ip.v6_bytes();
      std::copy(b.begin(), b.end(), bytes);
      len = 16;
    }
  }
  // Points into this object, which must outlive every use of the view.
  ByteView view() const { return {bytes, len}; }
};

ByteMap& table(CacheData& d, bool ipv6) { return ipv6 ? d.fakeip6 : d.fakeip; }
const ByteMap& table(const CacheData& d, bool ipv6) { return ipv6 ? d.fakeip6 : d.fakeip; }

}  // namespace

void set_store_selected_enabled(bool on) { g_store_selected.store(on, std::memory_order_relaxed); }
bool store_selected_enabled() { return g_store_selected.load(std::memory_order_relaxed); }

EtagWithHash CacheFileStore::get_etag_with_hash(std::string_view url) {
  return file().read([&](const CacheData& d) {
    const auto it = d.etag.find(std::string(url));
    return it == d.etag.end() ? EtagWithHash{} : it->second;
  });
}

void CacheFileStore::set_etag_with_hash(std::string_view url, const EtagWithHash& value) {
  // Copied before the lock is taken, so the exclusive section only has to move the strings in.
  std::string key(url);
  EtagWithHash copy = value;
  file().modify([&](CacheData& d) { d.etag.insert_or_assign(std::move(key), std::move(copy)); });
  file().request_save();
}

std::string CacheFileStore::get_subscription_info(std::string_view provider) {
  return file().read([&](const CacheData& d) {
    const auto it = d.subscription_info.find(std::string(provider));
    return it == d.subscription_info.end() ? std::string() : it->second;
  });
}

void CacheFileStore::set_subscription_info(std::string_view provider, std::string_view info) {
  std::string key(provider), value(info);
  file().modify([&](CacheData& d) { d.subscription_info.insert_or_assign(std::move(key), std::move(value)); });
  file().request_save();
}

std::optional<base::IpAddr> CacheFileStore::get_fakeip_by_host(bool ipv6, std::string_view host) {
  return file().read([&](const CacheData& d) -> std::optional<base::IpAddr> {
    const auto v = table(d, ipv6).find(as_bytes(host));
    if (!v) return std::nullopt;
    // The length of the stored value decides the family, not `ipv6`; a value of any other length
    // counts as no mapping.
    if (v->size() == 4) return base::IpAddr::v4(base::IpAddr::V4Bytes{(*v)[0], (*v)[1], (*v)[2], (*v)[3]});
    if (v->size() == 16) {
      base::IpAddr::V6Bytes b{};
      std::copy(v->begin(), v->end(), b.begin());
      return base::IpAddr::v6(b);
    }
    return std::nullopt;
  });
}

void CacheFileStore::put_fakeip_by_host(bool ipv6, std::string_view host, const base::IpAddr& ip) {
  const AddrKey addr(ip);
  file().modify([&](CacheData& d) { table(d, ipv6).insert_or_assign(as_bytes(host), addr.view()); });
  file().schedule_flush();
}

std::optional<std::string> CacheFileStore::get_host_by_fakeip(bool ipv6, const base::IpAddr& ip) {
  const AddrKey addr(ip);
  return file().read([&](const CacheData& d) -> std::optional<std::string> {
    const auto v = table(d, ipv6).find(addr.view());
    // Bytes that are not UTF-8 are reported as no mapping rather than handed on as a host name.
    if (!v || !msgpack::is_utf8(*v)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v->data()), v->size());
  });
}

void CacheFileStore::put_host_by_fakeip(bool ipv6, const base::IpAddr& ip, std::string_view host) {
  const AddrKey addr(ip);
  file().modify([&](CacheData& d) { table(d, ipv6).insert_or_assign(addr.view(), as_bytes(host)); });
  file().schedule_flush();
}

void CacheFileStore::delete_fakeip_pair(bool ipv6, const base::IpAddr& ip) {
  const AddrKey addr(ip);
  file().modify([&](CacheData& d) {
    ByteMap& t = table(d, ipv6);
    const auto host = t.find(addr.view());
    if (!host) return;
    // Copied out first, because the second erase needs the host after the first has removed the
    // entry it was read from.
    const std::vector<std::uint8_t> host_key(host->begin(), host->end());
    t.erase(addr.view());
    if (!host_key.empty()) t.erase(host_key);
  });
  file().schedule_flush();
}

void CacheFileStore::flush_fakeip(bool ipv6) {
  ByteMap old;
  file().modify([&](CacheData& d) { std::swap(old, table(d, ipv6)); });
  file().request_save();
}  // the old entries are freed here, outside the lock

boost::asio::awaitable<void> CacheFileStore::flush_fakeip_and_wait(bool ipv6) {
  {
    // The inner scope frees the old entries before the wait, so the suspended coroutine does not
    // hold them during the disk write.
    ByteMap old;
    file().modify([&](CacheData& d) { std::swap(old, table(d, ipv6)); });
  }
  // Waits for a write that begins after the swap, since one already under way may have caught the
  // table still full. It also completes when that write fails.
  co_await file().save_async();
}

TextMap CacheFileStore::selected_map() {
  if (!store_selected_enabled()) return {};
  // The lambda returns by value, so the caller gets a snapshot copied under the shared lock.
  return file().read([](const CacheData& d) { return d.selected; });
}

void CacheFileStore::set_selected(std::string_view group, std::string_view member) {
  // Selections stored earlier stay in the record while the switch is off.
  if (!store_selected_enabled()) return;
  std::string key(group), value(member);
  file().modify([&](CacheData& d) { d.selected.insert_or_assign(std::move(key), std::move(value)); });
  file().request_save();
}

void CacheFileStore::flush() { file().flush(); }

CacheStorePtr default_cache_store() {
  // Creating the handle loads nothing; the file is looked up at each operation.
  static const CacheStorePtr store = std::make_shared<CacheFileStore>();
  return store;
}

}  // namespace vexa::cachefile
