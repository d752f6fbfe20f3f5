// The tables that survive a restart, as the rest of the daemon sees them:
// download validators by URL, subscription information by provider, the
// fake-IP tables and the selected member of each selector group.
//
// CacheFileStore keeps them in the process-wide cache file; it has no state
// of its own, so any number of handles reach the same file. No operation
// fails and none waits for the disk: changes to the selections, validators,
// subscription information and a fake-IP table flush are written at once by
// the cache file's writer thread, fake-IP mappings within about a second.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.hpp"
#include "cachefile/cache_data.hpp"
#include "cachefile/cache_file.hpp"

namespace vexa::cachefile {

// Whether selections are stored and restored (`profile.store-selected`); on
// at process start, set by each configuration apply.
void set_store_selected_enabled(bool on);
bool store_selected_enabled();

class CacheStore {
 public:
  virtual ~CacheStore() = default;
  // A URL never stored gives an all-zero hash, an empty etag and time 0.
  virtual EtagWithHash get_etag_with_hash(std::string_view url) = 0;
  virtual void set_etag_with_hash(std::string_view url, const EtagWithHash& value) = 0;
  virtual std::string get_subscription_info(std::string_view provider) = 0;
  virtual void set_subscription_info(std::string_view provider, std::string_view info) = 0;
  // `ipv6` names the table: the IPv6 pool's (fakeip6) or the IPv4 pool's.
  virtual std::optional<base::IpAddr> get_fakeip_by_host(bool ipv6, std::string_view host) = 0;
  virtual void put_fakeip_by_host(bool ipv6, std::string_view host, const base::IpAddr& ip) = 0;
  virtual std::optional<std::string> get_host_by_fakeip(bool ipv6, const base::IpAddr& ip) = 0;
  virtual void put_host_by_fakeip(bool ipv6, const base::IpAddr& ip, std::string_view host) = 0;
  // Removes the address's entry and the entry of the host it named.
  virtual void delete_fakeip_pair(bool ipv6, const base::IpAddr& ip) = 0;
  // Empties one table (the other stays).
  virtual void flush_fakeip(bool ipv6) = 0;
  // Empty while the store-selected switch is off.
  virtual TextMap selected_map() = 0;
  // Stores nothing while the switch is off.
  virtual void set_selected(std::string_view group, std::string_view member) = 0;
  // Writes what is pending, if anything.
  virtual void flush() = 0;
};

using CacheStorePtr = std::shared_ptr<CacheStore>;

class CacheFileStore final : public CacheStore {
 public:
  // Over the process-wide cache file, or over `file` (tests).
  explicit CacheFileStore(CacheFile* file = nullptr) : file_(file) {}

  EtagWithHash get_etag_with_hash(std::string_view url) override;
  void set_etag_with_hash(std::string_view url, const EtagWithHash& value) override;
  std::string get_subscription_info(std::string_view provider) override;
  void set_subscription_info(std::string_view provider, std::string_view info) override;
  std::optional<base::IpAddr> get_fakeip_by_host(bool ipv6, std::string_view host) override;
  void put_fakeip_by_host(bool ipv6, std::string_view host, const base::IpAddr& ip) override;
  std::optional<std::string> get_host_by_fakeip(bool ipv6, const base::IpAddr& ip) override;
  void put_host_by_fakeip(bool ipv6, const base::IpAddr& ip, std::string_view host) override;
  void delete_fakeip_pair(bool ipv6, const base::IpAddr& ip) override;
  void flush_fakeip(bool ipv6) override;
  TextMap selected_map() override;
  void set_selected(std::string_view group, std::string_view member) override;
  void flush() override;

  // flush_fakeip that completes once the emptied table is on disk (the
  // controller answers only then).
  boost::asio::awaitable<void> flush_fakeip_and_wait(bool ipv6);

 private:
  CacheFile& file() { return file_ != nullptr ? *file_ : CacheFile::instance(); }
  CacheFile* file_;
};

// A shared handle over the process-wide cache file.
CacheStorePtr default_cache_store();

}  // namespace vexa::cachefile
