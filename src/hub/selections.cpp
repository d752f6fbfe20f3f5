#include "hub/selections.hpp"

#include "group/group.hpp"

namespace vexa::hub {

void restore_selections(const tunnel::ProxyMap& proxies, const cachefile::CacheStorePtr& store) {
  const cachefile::TextMap remembered = store->selected_map();
  for (const auto& [name, proxy] : proxies) {
    group::SelectableGroup* group = proxy->adapter()->as_selectable();
    if (group == nullptr) continue;
    if (const auto it = remembered.find(name); it != remembered.end()) group->force_set(it->second);
    // Only records the change: the write happens on the cache file's thread.
    group->set_selection_observer(
        [store](const std::string& g, const std::string& member) { store->set_selected(g, member); });
  }
}

}  // namespace vexa::hub
