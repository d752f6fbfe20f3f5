// Nameserver policies: which domains go to which nameserver group.
//
// A policy list keeps the order of the configuration's keys; runs of plain
// domain patterns share one trie, and each "geosite:" or "rule-set:" key
// is a matcher of its own. Matchers answer the index of a group in the
// policy's group table, so the same matchers serve whatever the groups are
// built into (nameserver records here, clients in the resolver).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dns/nameserver.hpp"
#include "routing/domain_trie.hpp"
#include "routing/matcher.hpp"

namespace vexa::dns {

class PolicyMatcher {
 public:
  virtual ~PolicyMatcher() = default;
  // The group for the domain; none when this policy does not apply.
  virtual std::optional<std::size_t> lookup(std::string_view domain) const = 0;
};

// Many plain patterns ("+.p.test", "*.q.test", "r.test") in one trie; the
// most specific pattern decides.
class DomainTriePolicy final : public PolicyMatcher {
 public:
  explicit DomainTriePolicy(routing::DomainTrie<std::size_t> trie) : trie_(std::move(trie)) {}
  std::optional<std::size_t> lookup(std::string_view domain) const override;

 private:
  routing::DomainTrie<std::size_t> trie_;
};

// One GeoSite code or rule set with its group; asked with the domain as it
// is, even one the trie form refuses.
class MatcherPolicy final : public PolicyMatcher {
 public:
  MatcherPolicy(std::size_t group, std::shared_ptr<const routing::DomainMatcher> matcher)
      : group_(group), matcher_(std::move(matcher)) {}
  std::optional<std::size_t> lookup(std::string_view domain) const override;

 private:
  std::size_t group_;
  std::shared_ptr<const routing::DomainMatcher> matcher_;
};

// The parsed `nameserver-policy` (or `proxy-server-nameserver-policy`):
// one group per mapping entry, in document order, and the matchers.
struct NameserverPolicy {
  std::vector<std::vector<NameserverSpec>> groups;
  std::vector<std::shared_ptr<const PolicyMatcher>> matchers;

  bool empty() const { return matchers.empty(); }
  // The group of the first matcher that answers one for which `usable`
  // holds (a group whose entries were all left out is passed over).
  std::optional<std::size_t> match(std::string_view domain, const std::function<bool(std::size_t)>& usable) const;
};

}  // namespace vexa::dns
