// Selector groups and the cache file: the member chosen in each group is
// put back from the store when a configuration is applied, and every later
// choice made through a group's `set` goes to the store.
#pragma once

#include "cachefile/cache_store.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {

// For each selectable group of `proxies`: its remembered member (taken as it
// is, even when the group no longer lists it) and an observer that stores
// new choices. With `store-selected` off the store remembers and keeps
// nothing, so the groups start at their first member.
void restore_selections(const tunnel::ProxyMap& proxies, const cachefile::CacheStorePtr& store);

}  // namespace vexa::hub
