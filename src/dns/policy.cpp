#include "dns/policy.hpp"

namespace vexa::dns {

std::optional<std::size_t> DomainTriePolicy::lookup(std::string_view domain) const {
  // The search itself refuses an invalid name and one with an empty first label.
  const auto* node = trie_.search(domain);
  if (node == nullptr) return std::nullopt;
  return *node->data;
}

std::optional<std::size_t> MatcherPolicy::lookup(std::string_view domain) const {
  if (matcher_->matches(domain)) return group_;
  return std::nullopt;
}

std::optional<std::size_t> NameserverPolicy::match(std::string_view domain,
                                                   const std::function<bool(std::size_t)>& usable) const {
  for (const auto& m : matchers) {
    if (auto group = m->lookup(domain); group && usable(*group)) return group;
  }
  return std::nullopt;
}

}  // namespace vexa::dns
