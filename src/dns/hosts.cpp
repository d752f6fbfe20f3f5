#include "dns/hosts.hpp"

#include <mutex>

namespace vexa::dns {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HostsSlot {
  std::mutex mutex;
  std::shared_ptr<const Hosts> hosts;
};

HostsSlot& hosts_slot() {
  static HostsSlot slot;
  return slot;
}

}  // namespace

void Hosts::insert(std::string_view name, HostValue value) { entries_[lower_ascii(name)] = std::move(value); }

const HostValue* Hosts::find(std::string_view name) const {
  // Names with an empty first or last label never match an entry, as in
  // the domain trie that holds the full table.
  if (name.empty() || name.front() == '.' || name.back() == '.') return nullptr;
  auto it = entries_.find(lower_ascii(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<HostsAnswer> Hosts::lookup(std::string_view name, bool want_domain) const {
  const HostValue* value = find(name);
  if (value == nullptr) return std::nullopt;
  // A table built by hand may hold an alias cycle; following no more links
  // than there are entries ends the walk on one.
  for (std::size_t steps = 0; steps < entries_.size(); ++steps) {
    if (want_domain && value->is_domain) return HostsAnswer{*value, true};
    const HostValue* next = find(value->domain);
    if (next == nullptr) break;
    value = next;
  }
  return HostsAnswer{*value, want_domain == value->is_domain};
}

std::shared_ptr<const Hosts> global_hosts() {
  auto& slot = hosts_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.hosts) return slot.hosts;
  }
  return std::make_shared<const Hosts>();
}

void set_global_hosts(std::shared_ptr<const Hosts> hosts) {
  auto& slot = hosts_slot();
  std::shared_ptr<const Hosts> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.hosts, std::move(hosts));
  }
}

}  // namespace vexa::dns
