/*
 * Builds immutable proxy lists whose elements are pointers to ProxyPtr cells, kept alive by the
 * list itself or by a shared pool. The pool indexes its cells by proxy address, so lists made from
 * it reuse them.
 */
#include "group/proxy_list.hpp"

namespace vexa::group {

ProxyRefs::ProxyRefs(std::vector<ProxyPtr> proxies) : own_(std::move(proxies)) {
  refs_.reserve(own_.size());
  for (const ProxyPtr& p : own_) refs_.push_back(&p);
}

ProxyRefs::ProxyRefs(std::vector<const ProxyPtr*> refs, std::vector<std::shared_ptr<const void>> keep,
                     std::vector<ProxyPtr> own)
    : own_(std::move(own)), keep_(std::move(keep)), refs_(std::move(refs)) {}

ProxyList make_proxy_list(std::vector<ProxyPtr> proxies) {
  return std::make_shared<const ProxyRefs>(std::move(proxies));
}

ProxyPool::ProxyPool(std::vector<ProxyPtr> proxies)
    : cells_(std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies))) {
  index_.reserve(cells_->size());
  for (const ProxyPtr& p : *cells_) index_.emplace(p.get(), &p);
}

ProxyList ProxyPool::list(const std::vector<ProxyPtr>& proxies) const {
  // The list's own elements first: their cells must not move once referred to.
  std::vector<ProxyPtr> own;
  for (const ProxyPtr& p : proxies)
    if (!index_.contains(p.get())) own.push_back(p);
  std::vector<const ProxyPtr*> refs;
  refs.reserve(proxies.size());
  // Both loops apply the same index test in the same order, so next_own meets the right cell.
  std::size_t next_own = 0;
  for (const ProxyPtr& p : proxies) {
    const auto it = index_.find(p.get());
    refs.push_back(it != index_.end() ? it->second : &own[next_own++]);
  }
  std::vector<std::shared_ptr<const void>> keep;
  // With three proxies of which one is own, the pool's cells are kept; with all three own, they
  // are not.
  if (own.size() < proxies.size()) keep.push_back(cells_);
  return std::make_shared<const ProxyRefs>(std::move(refs), std::move(keep), std::move(own));
}

}  // namespace vexa::group
