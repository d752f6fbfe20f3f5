#include "routing/domain_trie.hpp"

#include "base/unicode_case.hpp"

namespace vexa::routing {

namespace {

// The White_Space characters beyond ASCII that a domain may not begin or
// end with.
constexpr std::string_view kSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_space_at_front(std::string_view s) {
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return true;
  return false;
}

bool is_space_at_back(std::string_view s) {
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  for (auto sp : kSpaces)
    if (s.ends_with(sp)) return true;
  return false;
}

}  // namespace

std::string lowercase_chars(std::string_view text) { return base::unicode_lower_first(text); }

std::optional<std::vector<std::string>> split_domain_labels(std::string_view domain) {
  if (!domain.empty() && (domain.back() == '.' || is_space_at_front(domain) || is_space_at_back(domain)))
    return std::nullopt;
  const std::string lower = lowercase_chars(domain);
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const auto dot = lower.find('.', start);
    labels.emplace_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1) {
    if (labels.front().empty()) return std::nullopt;
    return labels;
  }
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (labels[i].empty()) return std::nullopt;
  return labels;
}

std::string reverse_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Step back over continuation bytes to the lead byte (at most three).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start = end - 1;
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

namespace {

// The key a trie node reached by these labels is listed under.
bool append_key(std::span<const std::string> labels, DomainKeyArena& arena) {
  if (labels.empty()) return true;  // the root: never listed
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined += '.';
    joined += labels[i];
  }
  if (!joined.empty() && joined.front() == '.') joined.insert(0, "+");
  const std::string key = reverse_chars(joined);
  if (arena.bytes.size() + key.size() > UINT32_MAX) return false;
  arena.bytes += key;
  arena.ends.push_back(static_cast<std::uint32_t>(arena.bytes.size()));
  return true;
}

}  // namespace

bool append_reversed_keys(std::string_view domain, DomainKeyArena& arena) {
  auto labels = split_domain_labels(domain);
  if (!labels) return false;
  const std::size_t bytes = arena.bytes.size(), keys = arena.ends.size();
  bool ok = true;
  if (!labels->empty() && labels->front() == "+") {
    ok = append_key(std::span<const std::string>(*labels).subspan(1), arena);
    labels->front().clear();
  }
  ok = ok && append_key(*labels, arena);
  if (!ok) {
    arena.bytes.resize(bytes);
    arena.ends.resize(keys);
  }
  return ok;
}

}  // namespace vexa::routing
