#include "routing/domain_trie.hpp"

#include "base/text.hpp"
#include "base/unicode_case.hpp"

namespace vexa::routing {

std::string lowercase_chars(std::string_view text) { return base::unicode_lower_first(text); }

std::optional<std::vector<std::string>> split_domain_labels(std::string_view domain) {
  // Unicode white space may neither begin nor end a domain.
  if (!domain.empty() && (domain.back() == '.' || base::trim_unicode_space(domain).size() != domain.size()))
    return std::nullopt;
  const std::string lower = lowercase_chars(domain);
  std::vector<std::string> labels;
  for (const std::string_view label : base::split(lower, '.')) labels.emplace_back(label);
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
  if (!joined.empty() && joined.front() == '.') joined.insert(joined.begin(), '+');
  const std::string key = reverse_chars(joined);
  if (arena.bytes.size() + key.size() > UINT32_MAX) return false;
  arena.bytes += key;
  arena.ends.push_back(static_cast<std::uint32_t>(arena.bytes.size()));
  return true;
}

}  // namespace

namespace {

bool push_key(std::string_view reversed_head, std::string_view tail, DomainKeyArena& arena) {
  if (arena.bytes.size() + reversed_head.size() + tail.size() > UINT32_MAX) return false;
  arena.bytes.append(reversed_head);
  arena.bytes.append(tail);
  arena.ends.push_back(static_cast<std::uint32_t>(arena.bytes.size()));
  return true;
}

}  // namespace

// Rule sets are nearly all ASCII names: checked, lowered and reversed in
// one buffer on the stack rather than through a vector of labels; the
// result is the general path's, key for key.
std::optional<bool> append_ascii_reversed_keys(std::string_view domain, DomainKeyArena& arena) {
  constexpr std::size_t kInline = 256;
  const std::size_t n = domain.size();
  if (n == 0 || n > kInline) return std::nullopt;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (domain.back() == '.' || space(domain.front()) || space(domain.back())) {
    for (char c : domain)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return false;
  }
  // The name reversed and lowered; every label but the first must be
  // non-empty.
  char reversed[kInline];
  std::size_t label = 0;  // length of the label being read, right to left
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(domain[n - 1 - i]);
    if (c >= 0x80) return std::nullopt;
    reversed[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else {
      ++label;
    }
  }
  const std::string_view key(reversed, n);
  const std::size_t bytes = arena.bytes.size(), keys = arena.ends.size();
  bool ok = true;
  if (key.ends_with(".+") || key == "+") {
    // "+.rest": rest itself (nothing for a lone "+": the root), then the
    // dot-wildcard form of rest.
    if (key.size() > 2) ok = push_key(key.substr(0, n - 2), {}, arena);
    ok = ok && push_key(key.substr(0, n == 1 ? 0 : n - 2), n == 1 ? "" : ".+", arena);
  } else if (key.back() == '.') {
    // ".rest" is kept as "+.rest".
    ok = push_key(key, "+", arena);
  } else {
    ok = push_key(key, {}, arena);
  }
  if (!ok) {
    arena.bytes.resize(bytes);
    arena.ends.resize(keys);
  }
  return ok;
}

bool append_reversed_keys(std::string_view domain, DomainKeyArena& arena) {
  if (const auto fast = append_ascii_reversed_keys(domain, arena)) return *fast;
  return append_label_reversed_keys(domain, arena);
}

bool append_label_reversed_keys(std::string_view domain, DomainKeyArena& arena) {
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
