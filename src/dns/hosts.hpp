// The hosts table: static answers for host names, searched before any
// nameserver. Two sources, in this order: the configured `hosts` section,
// a domain trie with wildcard patterns and aliases, and the system hosts
// file, read at apply and re-read in the background when it changes.
//
// The configured table of the running configuration is published in one
// process-wide slot; the system file's table is shared by every table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/unix_time.hpp"
#include "io/runtime.hpp"
#include "routing/domain_trie.hpp"

namespace vexa::dns {

// The value of one hosts entry: an address list, or an alias of another name.
struct HostValue {
  std::vector<base::IpAddr> ips;
  std::string domain;  // the alias target; empty for an address list
  bool is_domain = false;

  static HostValue addresses(std::vector<base::IpAddr> ips) { return {std::move(ips), {}, false}; }
  static HostValue alias(std::string domain) { return {{}, std::move(domain), true}; }
};

// One text or a list of texts: a single address, a single alias (at least
// two labels once its outer dots are stripped), or a list of addresses.
// An IPv6 address may carry a zone ("fe80::1%eth0"), which is dropped; a
// mapped IPv4 address is stored as IPv4.
base::Result<HostValue> parse_host_value(const std::vector<std::string>& values);

struct HostsAnswer {
  HostValue value;
  // Whether the value is of the kind asked for (an alias for a CNAME
  // question, addresses otherwise).
  bool exact = false;
};

// Immutable once published; any number of tasks may search it at once.
class Hosts {
 public:
  // Patterns as the domain trie takes them ("+.a.test", "*.a.test",
  // ".a.test"); a later insert of the same pattern replaces the value.
  // False for a pattern that is not a valid domain.
  bool insert(std::string_view pattern, HostValue value);

  // The configured value of the name itself, without following aliases.
  const HostValue* find(std::string_view name) const;

  // `want_domain` asks for an alias target (a CNAME question) rather than
  // addresses. A question for addresses follows alias after alias and
  // answers the first value not found further; a CNAME question answers the
  // first alias met. Names the table does not hold are looked up in the
  // system hosts file (addresses only, when it is in use).
  std::optional<HostsAnswer> lookup(std::string_view name, bool want_domain) const;

  bool empty() const { return empty_; }

 private:
  routing::DomainTrie<HostValue> trie_;
  bool empty_ = true;
};

// The published table, or a new empty table when none is published.
std::shared_ptr<const Hosts> global_hosts();
// Replaces the published table (null unpublishes it).
void set_global_hosts(std::shared_ptr<const Hosts> hosts);

// The system hosts file: name -> address texts, as last read.
//
// Lookups never touch the file: one that finds the table older than its
// re-check interval asks the scheduler to run refresh() (on the blocking
// pool) and answers from the table it has. A refresh looks at the file's
// modification time and size and reads it again only when they changed.
class SystemHosts {
 public:
  static constexpr std::int64_t kRecheckSeconds = 5;
  // Runs a job off the calling thread.
  using Scheduler = std::function<void(std::function<void()> job)>;

  explicit SystemHosts(std::string path, std::shared_ptr<const base::WallClock> clock = nullptr);

  // Brings the table up to date; blocking, one caller at a time.
  void refresh();
  void set_scheduler(Scheduler scheduler);

  // The address texts of a name (compared in its normal form: ASCII
  // lower-cased, a trailing '.' added to a dotted name).
  std::optional<std::vector<std::string>> lookup(std::string_view name);

 private:
  using Table = std::unordered_map<std::string, std::vector<std::string>>;
  struct FileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  std::string path_;
  std::shared_ptr<const base::WallClock> clock_;

  std::mutex refresh_mutex_;  // held across the file's status and read
  std::optional<FileStamp> mtime_;
  std::uint64_t size_ = 0;

  mutable std::mutex table_mutex_;  // held only to swap or copy these
  std::shared_ptr<const Table> table_;
  std::optional<std::int64_t> expire_;
  Scheduler scheduler_;
  std::atomic<bool> refreshing_{false};
};

// The system hosts file of the process ("/etc/hosts").
SystemHosts& system_hosts();

// Whether the system file is searched: `DISABLE_SYSTEM_HOSTS` (read once)
// and the `use-system-hosts` switch of the applied configuration.
bool system_hosts_disabled_by_env();
void set_use_system_hosts(bool on);
bool use_system_hosts();

// What an apply does for the system file: sets the switch, lets lookups
// re-check the file on the runtime's blocking pool, and reads it now.
void apply_system_hosts(const io::RuntimePtr& runtime, bool use_system_hosts);

// The parsed text of a hosts file (for tests and the reader).
std::unordered_map<std::string, std::vector<std::string>> parse_hosts_file(std::string_view content);
// The key a name is filed under.
std::string system_hosts_key(std::string_view name);

}  // namespace vexa::dns
