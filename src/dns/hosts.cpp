/*
 * Answers host names from two tables and keeps the second one fresh. A lookup searches the
 * configured trie first, following aliases, and turns to the system file's map only when the trie
 * lacks the name and addresses are wanted. That map is an immutable snapshot behind a shared
 * pointer: a refresh builds a new one and swaps it in, so searches under way keep theirs. Applying
 * a configuration sets the switch, installs a scheduler bound to the runtime and refreshes on the
 * calling thread; later re-checks go through that scheduler.
 */
#include "dns/hosts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/published.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace vexa::dns {

namespace {

// An address text: an IPv6 address with a non-empty zone (dropped), or a
// whole IPv4 or IPv6 address; mapped IPv4 comes back as IPv4.
std::optional<base::IpAddr> read_address(std::string_view text) {
  std::optional<base::IpAddr> ip;
  // An empty zone, as in "fe80::1%", does not take this branch: the whole text, percent sign
  // included, goes to the parsers. Before a real zone only IPv6 is tried.
  if (auto pct = text.find('%'); pct != std::string_view::npos && pct + 1 < text.size()) {
    ip = base::IpAddr::parse_v6(text.substr(0, pct));
  } else {
    ip = base::IpAddr::parse_v4(text);
    if (!ip) ip = base::IpAddr::parse_v6(text);
  }
  if (ip && ip->is_v4_mapped()) ip = ip->unmap();
  return ip;
}

base::Published<const Hosts>& hosts_slot() {
  static base::Published<const Hosts> slot;
  return slot;
}

std::atomic<bool>& use_system_hosts_switch() {
  static std::atomic<bool> on{true};
  return on;
}

bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

base::Result<HostValue> parse_host_value(const std::vector<std::string>& values) {
  if (values.empty()) return base::fail(base::BaseError::message("value is empty"));
  if (values.size() == 1) {
    if (auto ip = read_address(values.front())) return HostValue::addresses({*ip});
    std::string_view name = values.front();
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // With the outer dots gone, "..nas.test." has become "nas.test" and passes, while "localhost"
    // or ".test" has no dot left and is refused.
    if (name.find('.') == std::string_view::npos) return base::fail(base::BaseError::message("invalid domain"));
    return HostValue::alias(std::string(name));
  }
  std::vector<base::IpAddr> ips;
  for (const auto& v : values) {
    auto ip = read_address(v);
    if (!ip) return base::fail(base::BaseError::message(v + " is not a valid IP"));
    ips.push_back(*ip);
  }
  return HostValue::addresses(std::move(ips));
}

bool Hosts::insert(std::string_view pattern, HostValue value) {
  if (!trie_.insert(pattern, std::move(value))) return false;
  empty_ = false;
  return true;
}

const HostValue* Hosts::find(std::string_view name) const {
  const auto* node = trie_.search(name);
  return node == nullptr ? nullptr : &*node->data;
}

std::optional<HostsAnswer> Hosts::lookup(std::string_view name, bool want_domain) const {
  if (const HostValue* value = find(name)) {
    // An alias may lead back to where it started through a wildcard
    // pattern, which the build cannot see; the walk stops at the first
    // value it meets again.
    std::vector<const HostValue*> seen{value};
    while (!(want_domain && value->is_domain)) {
      const HostValue* next = value->is_domain ? find(value->domain) : nullptr;
      if (next == nullptr || std::find(seen.begin(), seen.end(), next) != seen.end()) break;
      seen.push_back(next);
      value = next;
    }
    return HostsAnswer{*value, want_domain == value->is_domain};
  }
  if (want_domain || system_hosts_disabled_by_env() || !use_system_hosts()) return std::nullopt;
  auto texts = system_hosts().lookup(name);
  if (!texts) return std::nullopt;
  auto value = parse_host_value(*texts);
  if (!value) return std::nullopt;
  return HostsAnswer{std::move(*value), true};
}

std::shared_ptr<const Hosts> global_hosts() {
  if (auto hosts = hosts_slot().get()) return hosts;
  return std::make_shared<const Hosts>();
}

void set_global_hosts(std::shared_ptr<const Hosts> hosts) { hosts_slot().publish(std::move(hosts)); }

std::string system_hosts_key(std::string_view name) {
  std::string key = base::ascii_lower(name);
  // "NAS.lan" is filed as "nas.lan." and "localhost" stays undotted. The parser and the lookup
  // both build their keys here, so a final dot on a dotted name makes no difference.
  if (key.find('.') != std::string::npos && key.back() != '.') key += '.';
  return key;
}

std::unordered_map<std::string, std::vector<std::string>> parse_hosts_file(std::string_view content) {
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  while (!content.empty()) {
    const auto eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content = eol == std::string_view::npos ? std::string_view() : content.substr(eol + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_field_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_field_space(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    const std::optional<base::IpAddr> ip = read_address(fields[0]);
    if (!ip) continue;
    const std::string text = ip->to_string();
    // A name on several lines collects the addresses of each in file order, repeats included.
    for (std::size_t f = 1; f < fields.size(); ++f) by_name[system_hosts_key(fields[f])].push_back(text);
  }
  return by_name;
}

SystemHosts::SystemHosts(std::string path, std::shared_ptr<const base::WallClock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : std::make_shared<base::SystemWallClock>()) {}

void SystemHosts::set_scheduler(Scheduler scheduler) {
  std::lock_guard lock(table_mutex_);
  scheduler_ = std::move(scheduler);
}

void SystemHosts::refresh() {
  std::lock_guard refresh_lock(refresh_mutex_);
  const std::int64_t now = clock_->unix_time_now();
  {
    std::lock_guard lock(table_mutex_);
    if (expire_ && table_ && !table_->empty() && now < *expire_) return;
  }
  std::optional<FileStamp> mtime;
  std::uint64_t size = 0;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mtime = FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    size = static_cast<std::uint64_t>(st.st_size);
  }
  {
    std::lock_guard lock(table_mutex_);
    // Without the test of mtime itself, a file whose stat() failed twice would compare equal,
    // empty stamp to empty stamp, and pass for unchanged without being opened.
    if (expire_ && mtime && mtime_ == mtime && size_ == size) {
      expire_ = now + kRecheckSeconds;
      return;
    }
  }
  std::string content;
  if (std::FILE* f = std::fopen(path_.c_str(), "rb")) {
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return;  // the old table stays, and the next look tries again
  } else if (errno != ENOENT && errno != EPERM && errno != EACCES) {
    // Other open failures keep the old table and leave expire_ alone. A missing or forbidden file
    // falls through with empty content instead, which empties the table.
    return;
  }
  const std::string text =
      base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  auto table = std::make_shared<const Table>(parse_hosts_file(text));
  // Both are read and written inside refresh() alone, under refresh_mutex_, so table_mutex_ need
  // not cover them. They are set after a complete read, so a failed one is not remembered as seen.
  mtime_ = mtime;
  size_ = size;
  std::lock_guard lock(table_mutex_);
  table_ = std::move(table);
  expire_ = now + kRecheckSeconds;
}

std::optional<std::vector<std::string>> SystemHosts::lookup(std::string_view name) {
  std::shared_ptr<const Table> table;
  bool stale = false;
  Scheduler scheduler;
  {
    std::lock_guard lock(table_mutex_);
    // The copied pointer keeps this table alive if a refresh swaps in another during the search
    // below.
    table = table_;
    stale = !expire_ || clock_->unix_time_now() >= *expire_;
    if (stale) scheduler = scheduler_;
  }
  // exchange() comes last so that a call with a fresh table or no scheduler leaves the flag alone.
  // While the flag is set, other lookups schedule nothing.
  if (stale && scheduler && !refreshing_.exchange(true)) {
    scheduler([this] {
      refresh();
      refreshing_.store(false);
    });
  }
  if (!table || table->empty()) return std::nullopt;
  auto it = table->find(system_hosts_key(name));
  if (it == table->end()) return std::nullopt;
  return it->second;
}

SystemHosts& system_hosts() {
  // Never destroyed: a refresh job may still run on the blocking pool at exit.
  static auto* hosts = new SystemHosts("/etc/hosts");
  return *hosts;
}

bool system_hosts_disabled_by_env() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (v == nullptr) return false;
    const std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  }();
  return disabled;
}

void apply_system_hosts(const io::RuntimePtr& runtime, bool use) {
  set_use_system_hosts(use);
  if (runtime) {
    // The process-wide object is never destroyed, so a strong pointer in its scheduler would keep
    // this runtime alive.
    std::weak_ptr<io::Runtime> weak = runtime;
    system_hosts().set_scheduler([weak](std::function<void()> job) {
      auto rt = weak.lock();
      if (!rt) return;
      // The runtime and the job go in as parameters, which a coroutine keeps in its frame;
      // captures would live in the temporary lambda, which is gone once this statement ends.
      rt->spawn_detached([](io::RuntimePtr rt, std::function<void()> job) -> io::asio::awaitable<void> {
        co_await rt->spawn_blocking(std::move(job));
      }(rt, std::move(job)));
    });
  }
  if (use && !system_hosts_disabled_by_env()) system_hosts().refresh();
}

void set_use_system_hosts(bool on) { use_system_hosts_switch().store(on, std::memory_order_relaxed); }
bool use_system_hosts() { return use_system_hosts_switch().load(std::memory_order_relaxed); }

}  // namespace vexa::dns
