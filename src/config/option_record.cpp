#include "config/option_record.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa::config {

namespace {

bool needs_rewrite(std::string_view key) {
  for (const char c : key)
    if (c == '_' || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

std::string rewritten(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text keys of a mapping met so far and their places in the copy. The
// views point into the original mapping or into the copy's reserved
// entries, both stable while it is made. A small mapping is searched by
// looking back; a big one through a table, so that a mapping of any size is
// normalised in time linear in it.
class KeyPlaces {
 public:
  explicit KeyPlaces(std::size_t entries) {
    if (entries > kScanLimit) table_.reserve(entries);
  }

  std::optional<std::size_t> find(std::string_view key) const {
    if (count_ > kScanLimit) {
      const auto it = table_.find(key);
      if (it == table_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < count_; ++i)
      if (small_[i].first == key) return small_[i].second;
    return std::nullopt;
  }
  void add(std::string_view key, std::size_t place) {
    if (count_ < kScanLimit) {
      small_[count_++] = {key, place};
      return;
    }
    if (count_ == kScanLimit) table_.insert(small_.begin(), small_.end());
    table_.emplace(key, place);
    ++count_;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::array<std::pair<std::string_view, std::size_t>, kScanLimit> small_{};
  std::size_t count_ = 0;
  std::unordered_map<std::string_view, std::size_t> table_;
};

// The normalised copy of `node`, or none when it has nothing to rewrite
// (the caller then keeps the node itself, shared). Depth was bounded by the
// caller.
std::optional<Node> normalized(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Seq: {
      const auto items = node.items();
      std::vector<Node> out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = normalized(items[i]);
        if (!item && out.empty()) continue;
        if (out.empty()) {
          out.reserve(items.size());
          out.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
        }
        out.push_back(item ? std::move(*item) : items[i]);
      }
      if (out.empty()) return std::nullopt;
      return Node::sequence(std::move(out), node.mark());
    }
    case Node::Kind::Map: {
      const auto entries = node.entries();
      KeyPlaces places(entries.size());
      // The copy is made from the first entry that changes on; until then
      // entry i of the original is entry i of the copy.
      std::vector<NodeEntry> out;
      bool copying = false;
      std::size_t emitted = 0;
      auto start_copy = [&](std::size_t upto) {
        out.reserve(entries.size());
        out.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(upto));
        copying = true;
      };
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const NodeEntry& e = entries[i];
        auto value = normalized(e.value);
        if (!e.key.is_string()) {
          if (value && !copying) start_copy(emitted);
          if (copying) out.push_back(NodeEntry{e.key, value ? std::move(*value) : e.value});
          ++emitted;
          continue;
        }
        const bool rewrite = needs_rewrite(e.key.as_string());
        const std::string fresh = rewrite ? rewritten(e.key.as_string()) : std::string();
        const std::string_view text = rewrite ? std::string_view(fresh) : e.key.as_string();
        if (const auto at = places.find(text)) {
          // A key already met: the later value takes the earlier place.
          if (!copying) start_copy(emitted);
          out[*at].value = value ? std::move(*value) : e.value;
          continue;
        }
        if ((value || rewrite) && !copying) start_copy(emitted);
        if (copying) {
          out.push_back(
              NodeEntry{rewrite ? Node::string(fresh, e.key.mark()) : e.key, value ? std::move(*value) : e.value});
          places.add(out.back().key.as_string(), emitted);
        } else {
          places.add(text, emitted);
        }
        ++emitted;
      }
      if (!copying) return std::nullopt;
      return Node::mapping(std::move(out), node.mark());
    }
    default:
      // Scalars, and tagged values, whose inside is the tag's business.
      return std::nullopt;
  }
}

}  // namespace

Decoded<Node> normalize_option_keys(const Node& entry, const DecodeContext& ctx) {
  if (auto err = ctx.check_depth(entry)) return std::unexpected(std::move(*err));
  auto copy = normalized(entry);
  return copy ? std::move(*copy) : entry;
}

}  // namespace vexa::config
