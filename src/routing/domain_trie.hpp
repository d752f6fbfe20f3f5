// DomainTrie: domain patterns to values, labels stored right to left.
//
// Pattern syntax: "+.b.c" is b.c and every name below it, ".b.c" every name
// below b.c, a "*" label exactly one label at that place. Names are
// lower-cased on the way in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::routing {

// Each character by the first character of its lower-case mapping.
std::string lowercase_chars(std::string_view text);

// The lower-cased labels, leftmost first, or none for an invalid domain: the
// empty text, a trailing dot, white space at either end, or an empty label
// other than the first (".b.c" is the dot-wildcard form).
std::optional<std::vector<std::string>> split_domain_labels(std::string_view domain);

struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The reversed keys of many patterns in one buffer: what a DomainTrie filled
// with the same patterns would give from reversed_domains (duplicates kept),
// at a fraction of the trie's memory.
struct DomainKeyArena {
  std::string bytes;
  std::vector<std::uint32_t> ends;  // one past each key's last byte

  std::size_t size() const { return ends.size(); }
  std::string_view key(std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
};

template <class T>
class DomainTrie {
 public:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>> children;
    std::optional<T> data;
  };

  // False (and nothing stored) for an invalid domain.
  bool insert(std::string_view domain, T value) {
    auto labels = split_domain_labels(domain);
    if (!labels) return false;
    if (!labels->empty() && labels->front() == "+") {
      insert_labels(std::span(*labels).subspan(1), value);
      labels->front().clear();
    }
    insert_labels(*labels, std::move(value));
    return true;
  }

  // The node with data of the best pattern: at each level an exact label
  // first, then "*", then the dot-wildcard (which ends the walk).
  const Node* search(std::string_view domain) const {
    const auto labels = split_domain_labels(domain);
    if (!labels || labels->front().empty()) return nullptr;
    const Node* found = lookup(root_, *labels, labels->size());
    return found != nullptr && found->data ? found : nullptr;
  }

  // Every stored pattern with its characters reversed, "+." restored for
  // dot-wildcards; in no particular order.
  std::vector<std::string> reversed_domains() const;
  // The same keys in one buffer; absent past the buffer's 4 GiB of offsets.
  std::optional<DomainKeyArena> reversed_key_arena() const;

  const Node& root() const { return root_; }

 private:
  void insert_labels(std::span<const std::string> labels, T value) {
    Node* node = &root_;
    for (std::size_t i = labels.size(); i-- > 0;) {
      auto it = node->children.find(labels[i]);
      if (it == node->children.end()) it = node->children.emplace(labels[i], std::make_unique<Node>()).first;
      node = it->second.get();
    }
    node->data = std::move(value);
  }

  static const Node* lookup(const Node& node, const std::vector<std::string>& labels, std::size_t k) {
    if (k == 0) return &node;
    if (node.children.empty()) return nullptr;
    if (auto it = node.children.find(labels[k - 1]); it != node.children.end()) {
      const Node* r = lookup(*it->second, labels, k - 1);
      if (r != nullptr && r->data) return r;
    }
    if (auto it = node.children.find(std::string_view("*")); it != node.children.end()) {
      const Node* r = lookup(*it->second, labels, k - 1);
      if (r != nullptr && r->data) return r;
    }
    if (auto it = node.children.find(std::string_view()); it != node.children.end()) return it->second.get();
    return nullptr;
  }

  Node root_;
};

// Characters (not bytes) of the text in reverse order.
std::string reverse_chars(std::string_view text);

// Adds the keys of one pattern, checked as DomainTrie::insert checks it;
// false (nothing added) where insert would refuse it.
bool append_reversed_keys(std::string_view domain, DomainKeyArena& arena);
// Its two paths: the general one through the labels, and the one for ASCII
// names, which declines (absent) for other text.
bool append_label_reversed_keys(std::string_view domain, DomainKeyArena& arena);
std::optional<bool> append_ascii_reversed_keys(std::string_view domain, DomainKeyArena& arena);

namespace detail {
// Hands each stored pattern's reversed key to sink.
template <class Node, class Sink>
void collect_reversed(const Node& node, std::vector<std::string>& path, Sink& sink) {
  for (const auto& [label, child] : node.children) {
    path.insert(path.begin(), label);
    if (child->data) {
      std::string joined;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += '.';
        joined += path[i];
      }
      if (!joined.empty() && joined.front() == '.') joined.insert(0, "+");
      sink(reverse_chars(joined));
    }
    collect_reversed(*child, path, sink);
    path.erase(path.begin());
  }
}
}  // namespace detail

template <class T>
std::vector<std::string> DomainTrie<T>::reversed_domains() const {
  std::vector<std::string> out;
  std::vector<std::string> path;
  auto sink = [&](std::string key) { out.push_back(std::move(key)); };
  detail::collect_reversed(root_, path, sink);
  return out;
}

template <class T>
std::optional<DomainKeyArena> DomainTrie<T>::reversed_key_arena() const {
  DomainKeyArena arena;
  bool fits = true;
  std::vector<std::string> path;
  auto sink = [&](const std::string& key) {
    if (!fits || arena.bytes.size() + key.size() > UINT32_MAX) {
      fits = false;
      return;
    }
    arena.bytes += key;
    arena.ends.push_back(static_cast<std::uint32_t>(arena.bytes.size()));
  };
  detail::collect_reversed(root_, path, sink);
  if (!fits) return std::nullopt;
  return arena;
}

}  // namespace vexa::routing
