// apply_merge_keys: replaces every `<<` key by the entries it merges.
//
// Keys written in a mapping win over merged ones, and among merged mappings
// the earlier one wins. The tree is shared (aliases point at one subtree), so
// each shared mapping is rewritten once and the result reused.
#include <algorithm>
#include <unordered_map>

#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

class Merger {
 public:
  Decoded<Node> run(const Node& node) {
    if (node.is_scalar()) return node;
    if (auto it = done_.find(node.identity()); it != done_.end()) return it->second;
    Decoded<Node> out = rewrite(node);
    if (out) done_.emplace(node.identity(), *out);
    return out;
  }

 private:
  // A mapping's own merge comes first, then its values from last to first:
  // of several faulty merges, the one reported is the one this file format
  // has always reported.
  // A collection that holds no merge key at any depth is returned as it is:
  // nothing of it is copied.
  Decoded<Node> rewrite(const Node& node) {
    switch (node.kind()) {
      case Node::Kind::Seq: {
        std::vector<Node> items;  // filled once an item changes
        const auto in = node.items();
        for (std::size_t i = in.size(); i-- > 0;) {
          auto v = run(in[i]);
          if (!v) return v;
          if (items.empty() && v->identity() == in[i].identity()) continue;
          if (items.empty()) items.assign(in.begin(), in.end());
          items[i] = std::move(*v);
        }
        if (items.empty()) return node;
        return Node::sequence(std::move(items), node.mark());
      }
      case Node::Kind::Tagged: {
        auto v = run(node.tagged_value());
        if (!v) return v;
        if (v->identity() == node.tagged_value().identity()) return node;
        return Node::tagged(node.tag(), std::move(*v), node.mark());
      }
      case Node::Kind::Map: {
        const auto in = node.entries();
        const bool merges = std::any_of(in.begin(), in.end(), [](const NodeEntry& e) { return is_merge_key(e.key); });
        std::vector<NodeEntry> entries;  // filled once the mapping changes
        if (merges) {
          entries.assign(in.begin(), in.end());
          if (auto err = merge_into(entries)) return std::unexpected(std::move(*err));
        }
        const std::size_t count = merges ? entries.size() : in.size();
        for (std::size_t i = count; i-- > 0;) {
          const Node& old = merges ? entries[i].value : in[i].value;
          auto v = run(old);
          if (!v) return v;
          if (entries.empty() && v->identity() == old.identity()) continue;
          if (entries.empty()) entries.assign(in.begin(), in.end());
          entries[i].value = std::move(*v);
        }
        if (!merges && entries.empty()) return node;
        return Node::mapping(std::move(entries), node.mark());
      }
      default: return node;
    }
  }

  static bool is_merge_key(const Node& key) { return key.is_string() && key.as_string() == "<<"; }

  // Removes `<<` and appends the merged entries the mapping does not hold.
  // The removal moves the last entry into the freed place: that entry order,
  // and the error positions that follow from it, are the ones configurations
  // of this format have always produced. Merged entries may bring a `<<` of
  // their own; it is merged in turn.
  static std::optional<ConfigError> merge_into(std::vector<NodeEntry>& entries) {
    for (;;) {
      auto it = std::find_if(entries.begin(), entries.end(), [](const NodeEntry& e) { return is_merge_key(e.key); });
      if (it == entries.end()) return std::nullopt;
      const Node merged = std::move(it->value);
      *it = std::move(entries.back());
      entries.pop_back();

      std::vector<const Node*> sources;
      switch (merged.kind()) {
        case Node::Kind::Map: sources.push_back(&merged); break;
        case Node::Kind::Seq:
          for (const Node& element : merged.items()) {
            switch (element.kind()) {
              case Node::Kind::Map: sources.push_back(&element); break;
              case Node::Kind::Seq: return ConfigError("expected a mapping for merging, but found sequence");
              case Node::Kind::Tagged: return ConfigError("unexpected tagged value in merge");
              default: return ConfigError("expected a mapping for merging, but found scalar");
            }
          }
          break;
        case Node::Kind::Tagged: return ConfigError("unexpected tagged value in merge");
        default: return ConfigError("expected a mapping or list of mappings for merging, but found scalar");
      }

      std::unordered_multimap<std::size_t, std::size_t> held;
      for (std::size_t i = 0; i < entries.size(); ++i) held.emplace(entries[i].key.hash(), i);
      for (const Node* source : sources) {
        for (const NodeEntry& e : source->entries()) {
          const std::size_t h = e.key.hash();
          auto [b, end] = held.equal_range(h);
          const bool present = std::any_of(b, end, [&](const auto& kv) { return entries[kv.second].key == e.key; });
          if (present) continue;
          held.emplace(h, entries.size());
          entries.push_back(e);
        }
      }
    }
  }

  std::unordered_map<const void*, Node> done_;
};

}  // namespace

Decoded<Node> apply_merge_keys(const Node& root) { return Merger().run(root); }

}  // namespace vexa::config
