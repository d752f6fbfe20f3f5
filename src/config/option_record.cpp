#include "config/option_record.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::config {

namespace {

// A key's character as normalised: '_' is '-', ASCII upper case is lower.
constexpr char normal_char(char c) {
  if (c == '_') return '-';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// normal_char by table: every character of every key of a big list passes
// through it.
constexpr std::array<char, 256> kNormalChars = [] {
  std::array<char, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = normal_char(static_cast<char>(i));
  return table;
}();

// What one pass over a key tells: whether normalising changes it, and the
// hash of its normalised text (FNV-1a: keys are short, and a call into the
// library's hash costs more than the key).
struct KeyScan {
  bool rewrite = false;
  std::uint32_t hash = 2166136261u;
};
KeyScan scan_key(std::string_view key) {
  KeyScan scan;
  for (const char c : key) {
    const char n = kNormalChars[static_cast<unsigned char>(c)];
    scan.rewrite |= n != c;
    scan.hash = (scan.hash ^ static_cast<unsigned char>(n)) * 16777619u;
  }
  return scan;
}

std::string rewritten(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = normal_char(c);
  return out;
}

// The text keys of a mapping met so far, as an open-addressed table of
// their places in the mapping being made; a key's text is read back through
// the caller, from the original mapping or from the copy, whichever holds
// that place. A proxy entry's mapping fits the table on the stack; a bigger
// one takes one allocation, so that a mapping of any size is normalised in
// time linear in it and without an allocation per key.
class KeyPlaces {
 public:
  explicit KeyPlaces(std::size_t entries) {
    std::size_t size = kInlineSlots;
    while (size / 2 < entries) size *= 2;
    if (size > kInlineSlots) heap_.assign(size, kFree);
    slots_ = heap_.empty() ? std::span<std::uint32_t>(inline_) : std::span<std::uint32_t>(heap_);
    mask_ = size - 1;
  }

  // The place of `key` (whose scan_key hash is `hash`) when it was met,
  // else none, `place` then recorded for it. `text_at(place)` is the key
  // text at a recorded place.
  template <class TextAt>
  std::optional<std::size_t> find_or_add(std::string_view key, std::uint32_t hash, std::size_t place,
                                         const TextAt& text_at) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kFree) {
        slots_[i] = static_cast<std::uint32_t>(place);
        return std::nullopt;
      }
      if (text_at(slots_[i]) == key) return slots_[i];
    }
  }

 private:
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kInlineSlots = 64;
  std::array<std::uint32_t, kInlineSlots> inline_ = [] {
    std::array<std::uint32_t, kInlineSlots> a{};
    a.fill(kFree);
    return a;
  }();
  std::vector<std::uint32_t> heap_;
  std::span<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

std::optional<Node> normalized(const Node& node);

// Most values are scalars, which have nothing to rewrite.
std::optional<Node> normalized_child(const Node& node) {
  if (!node.is_map() && !node.is_seq()) return std::nullopt;
  return normalized(node);
}

// The normalised copy of `node`, or none when it has nothing to rewrite
// (the caller then keeps the node itself, shared). Depth was bounded by the
// caller.
std::optional<Node> normalized(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Seq: {
      const auto items = node.items();
      std::vector<Node> out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = normalized_child(items[i]);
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
      // Until the copy starts, place p is entry p of the original.
      auto text_at = [&](std::size_t place) { return (copying ? out[place].key : entries[place].key).as_string(); };
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const NodeEntry& e = entries[i];
        auto value = normalized_child(e.value);
        if (!e.key.is_string()) {
          if (value && !copying) start_copy(emitted);
          if (copying) out.push_back(NodeEntry{e.key, value ? std::move(*value) : e.value});
          ++emitted;
          continue;
        }
        const std::string_view written = e.key.as_string();
        const KeyScan scan = scan_key(written);
        const std::string fresh = scan.rewrite ? rewritten(written) : std::string();
        const std::string_view text = scan.rewrite ? std::string_view(fresh) : written;
        if (const auto at = places.find_or_add(text, scan.hash, emitted, text_at)) {
          // A key already met: the later value takes the earlier place.
          if (!copying) start_copy(emitted);
          out[*at].value = value ? std::move(*value) : e.value;
          continue;
        }
        if ((value || scan.rewrite) && !copying) start_copy(emitted);
        if (copying)
          out.push_back(
              NodeEntry{scan.rewrite ? Node::string(fresh, e.key.mark()) : e.key, value ? std::move(*value) : e.value});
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
