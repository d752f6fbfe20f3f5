/*
 * Turns the records of one GeoSite list into a matcher and answers domain queries with it. The
 * build step sorts records into a trie and an ordered list of keywords and expressions; a query
 * asks the set made from the trie first and scans the list only when that misses.
 */
#include "geodata/matcher.hpp"

#include "routing/domain_trie.hpp"

namespace vexa::geodata {

bool DomainListMatcher::matches(std::string_view domain) const {
  if (set_ && set_->contains(domain)) return true;
  for (const auto& other : others_) {
    if (const auto* keyword = std::get_if<std::string>(&other)) {
      // Byte-wise and case-sensitive, unlike the domain set.
      if (domain.find(*keyword) != std::string_view::npos) return true;
    } else if (std::get<regex::Regex>(other).search(domain)) {
      return true;
    }
  }
  return false;
}

std::expected<std::shared_ptr<const DomainListMatcher>, std::string> build_geosite_matcher(
    std::span<const DomainRecord> records) {
  routing::DomainTrie<bool> trie;
  bool any_domain = false;
  std::vector<DomainListMatcher::Other> others;
  for (const auto& rec : records) {
    switch (rec.kind.tag) {
      case DomainKindTag::Plain: others.emplace_back(rec.value); break;
      case DomainKindTag::Regex: {
        auto re = regex::Regex::compile(rec.value);
        if (!re) return std::unexpected(std::move(re.error()));
        others.emplace_back(std::move(*re));
        break;
      }
      case DomainKindTag::Domain:
        // Domain and Full share one trie and differ only in the prefix: "example.com" goes in as
        // "+.example.com" for Domain and unchanged for Full.
        if (!trie.insert("+." + rec.value, true)) return std::unexpected(std::string("invalid domain"));
        any_domain = true;
        break;
      case DomainKindTag::Full:
        if (!trie.insert(rec.value, true)) return std::unexpected(std::string("invalid domain"));
        any_domain = true;
        break;
      case DomainKindTag::Unknown: break;
    }
  }
  std::optional<routing::DomainSet> set;
  // With no Domain or Full record the set stays absent and a query goes straight to the list.
  if (any_domain) set = routing::DomainSet::from_trie(trie);
  return std::make_shared<const DomainListMatcher>(std::move(others), std::move(set), records.size());
}

}  // namespace vexa::geodata
