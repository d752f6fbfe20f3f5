// Proxy lists: read-only lists of proxies that never change once made. A
// provider, its health check and the groups taking the provider whole share
// one. An element is one pointer to a ProxyPtr held elsewhere: by the pool
// of proxies its build made once, or by the list itself. Lists refer to the
// pool and never the other way, and a list holds the groups among its
// members itself, so no list keeps itself alive.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vexa::group {

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

class ProxyRefs {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ProxyPtr;
    using difference_type = std::ptrdiff_t;
    using pointer = const ProxyPtr*;
    using reference = const ProxyPtr&;

    Iterator() = default;
    explicit Iterator(const ProxyPtr* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const ProxyPtr* const* at_ = nullptr;
  };

  // Holds every element itself.
  explicit ProxyRefs(std::vector<ProxyPtr> proxies);
  // Elements `refs`, whose targets lie in what `keep` holds or in `own`.
  ProxyRefs(std::vector<const ProxyPtr*> refs, std::vector<std::shared_ptr<const void>> keep,
            std::vector<ProxyPtr> own);
  ProxyRefs(const ProxyRefs&) = delete;
  ProxyRefs& operator=(const ProxyRefs&) = delete;

  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  // The ProxyPtr an element names, which lives as long as the list.
  const ProxyPtr& operator[](std::size_t i) const { return *refs_[i]; }
  const ProxyPtr& front() const { return *refs_.front(); }
  Iterator begin() const { return Iterator(refs_.data()); }
  Iterator end() const { return Iterator(refs_.data() + refs_.size()); }
  // The list's own element cells: the address of one names both the
  // element and the list.
  const ProxyPtr* const* cells() const { return refs_.data(); }

 private:
  std::vector<ProxyPtr> own_;
  std::vector<std::shared_ptr<const void>> keep_;
  std::vector<const ProxyPtr*> refs_;
};

using ProxyList = std::shared_ptr<const ProxyRefs>;
// A list that holds its elements itself.
ProxyList make_proxy_list(std::vector<ProxyPtr> proxies);

// The proxies of one build, each held once, which that build's lists refer
// to. The pool itself is needed only while the lists are made.
class ProxyPool {
 public:
  explicit ProxyPool(std::vector<ProxyPtr> proxies);
  // A list of `proxies`: those in the pool refer to it; the list holds the
  // others (groups, built after the pool) itself.
  ProxyList list(const std::vector<ProxyPtr>& proxies) const;

 private:
  std::shared_ptr<const std::vector<ProxyPtr>> cells_;
  std::unordered_map<const Proxy*, const ProxyPtr*> index_;
};

}  // namespace vexa::group
