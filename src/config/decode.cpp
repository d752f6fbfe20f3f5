/*
 * Turns a parsed YAML node tree into typed values, stopping at the first error, which carries a
 * reason, a mark and usually a path. A DecodeContext goes down the tree with the nodes: each step
 * makes a child linked to its parent, and the path text is put together from that chain on demand.
 * Containers are opened through enter(), which spends one level of the allowed depth and so bounds
 * the recursion. Option records find their fields through the hash table of OptionNames; keys they
 * don't know can be kept as Leftovers, and take_option_fields later offers those to another table.
 */
#include "config/decode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vexa::config {

// The child points at this context, so the parent must outlive it. Depth is copied unchanged,
// since naming a key or an index does not open a container.
DecodeContext DecodeContext::child(Segment segment) const {
  DecodeContext c(depth_);
  c.parent_ = this;
  c.segment_ = segment;
  return c;
}

DecodeContext DecodeContext::key(std::string_view key) const {
  DecodeContext c = child(Segment::Key);
  c.key_ = key;
  return c;
}

DecodeContext DecodeContext::unknown_key() const { return child(Segment::Unknown); }

DecodeContext DecodeContext::index(std::size_t index) const {
  DecodeContext c = child(Segment::Index);
  c.index_ = index;
  return c;
}

// The copy keeps the parent and segment, so entering a container adds nothing to the path. With a
// depth of 1, a container can be entered but one nested inside it cannot.
Decoded<DecodeContext> DecodeContext::enter(const Node& node) const {
  if (depth_ == 0) return std::unexpected(ConfigError("recursion limit exceeded", {}, node.mark()));
  DecodeContext c = *this;
  c.depth_ = depth_ - 1;
  return c;
}

// For values that are passed on or skipped without being decoded level by level: their whole
// height is compared with the depth left.
std::optional<ConfigError> DecodeContext::check_depth(const Node& node) const {
  if (node.height() <= depth_) return std::nullopt;
  return ConfigError("recursion limit exceeded", {}, first_too_deep(node, depth_).mark());
}

void DecodeContext::append_path(std::string& out) const {
  if (segment_ == Segment::Root) return;
  const bool parent_is_root = parent_->segment_ == Segment::Root;
  // The parents write first, so segments come out from the outside in: key "a", index 2, key "b"
  // gives "a[2].b". A sequence at the top gives ".[2].b" instead.
  parent_->append_path(out);
  switch (segment_) {
    case Segment::Key:
      if (!parent_is_root) out += '.';
      out += key_;
      break;
    case Segment::Unknown:
      if (!parent_is_root) out += '.';
      out += '?';
      break;
    case Segment::Index:
      // An element of a sequence at the top is shown under the root ".".
      if (parent_is_root) out += '.';
      out += '[';
      out += std::to_string(index_);
      out += ']';
      break;
    case Segment::Root: break;
  }
}

std::string DecodeContext::path() const {
  std::string out;
  append_path(out);
  return out;
}

// The path is fixed here as text, so the error stays valid after the chain of contexts is gone.
ConfigError DecodeContext::error(std::string reason, Mark mark) const {
  return ConfigError(std::move(reason), path(), mark);
}

ConfigError DecodeContext::invalid_type(const Node& found, std::string_view expected) const {
  return error("invalid type: " + found_text(found) + ", expected " + std::string(expected), found.mark());
}

// For a node of an acceptable kind whose value is refused, such as a number out of range;
// invalid_type is for the wrong kind of node.
ConfigError DecodeContext::invalid_value(const Node& found, std::string_view expected) const {
  return error("invalid value: " + found_text(found) + ", expected " + std::string(expected), found.mark());
}

// Booleans, numbers and strings are shown with their value, the other kinds by name alone. A
// tagged node reads as "enum" whatever it holds.
std::string found_text(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Bool: return "boolean `" + scalar_text(node) + "`";
    case Node::Kind::Int:
    case Node::Kind::UInt: return "integer `" + scalar_text(node) + "`";
    case Node::Kind::Float: return "floating point `" + float_display_text(node.as_float()) + "`";
    case Node::Kind::String: return "string " + base::debug_quote(node.as_string());
    case Node::Kind::Seq: return "sequence";
    case Node::Kind::Map: return "map";
    case Node::Kind::Tagged: return "enum";
  }
  return {};
}

Decoded<bool> read_bool(const Node& node, const DecodeContext& ctx) {
  if (node.kind() != Node::Kind::Bool) return std::unexpected(ctx.invalid_type(node, "a boolean"));
  return node.as_bool();
}

Decoded<std::string> read_text(const Node& node, const DecodeContext& ctx) {
  if (node.is_scalar()) return scalar_text(node);
  // One tag is looked through; a tag inside a tag is refused.
  if (node.kind() == Node::Kind::Tagged && node.tagged_value().is_scalar()) return scalar_text(node.tagged_value());
  return std::unexpected(ctx.invalid_type(node, "a string"));
}

// The strict counterpart of read_text: a number or boolean is an error here instead of becoming
// its text.
Decoded<std::string> read_string_value(const Node& node, const DecodeContext& ctx) {
  if (!node.is_string()) return std::unexpected(ctx.invalid_type(node, "a string"));
  return std::string(node.as_string());
}

Decoded<TextLines> Decode<TextLines>::read(const Node& node, const DecodeContext& ctx) {
  TextLines out;
  // Sized first, so that the buffer is made once: grown by doubling it
  // would pass through twice the list's size while the tree still holds
  // every line too.
  std::size_t bytes = 0;
  for (const Node& item : node.items()) bytes += item.as_string().size();
  out.reserve(node.items().size(), bytes);
  auto err = visit_items(node, ctx, "a sequence", [&](const Node& item, const DecodeContext& c) {
    // Strings go straight from the tree into the buffer; read_text would make a temporary string
    // for each line.
    if (item.is_string()) {
      out.push_back(item.as_string());
      return std::optional<ConfigError>();
    }
    auto text = read_text(item, c);
    if (!text) return std::optional<ConfigError>(std::move(text.error()));
    out.push_back(*text);
    return std::optional<ConfigError>();
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

Decoded<Node> read_any(const Node& node, const DecodeContext& ctx) {
  // The tree is handed on undecoded, so no enter() counts its levels here and the height has to be
  // checked in one go.
  if (auto err = ctx.check_depth(node)) return std::unexpected(std::move(*err));
  return node;
}

Decoded<Node> read_raw_mapping(const Node& node, const DecodeContext& ctx) {
  if (!node.is_map()) return std::unexpected(ctx.invalid_type(node, "a YAML mapping"));
  return read_any(node, ctx);
}

// Relies on Int nodes holding negative numbers and UInt nodes the rest, so each kind is tested
// against one bound only. The range must therefore include zero. For -128..127, a UInt of 200 is
// an invalid value and an Int of -5 is returned.
Decoded<std::int64_t> read_signed(const Node& node, const DecodeContext& ctx, std::int64_t min, std::int64_t max,
                                  std::string_view expected) {
  switch (node.kind()) {
    case Node::Kind::UInt:
      if (node.as_uint() > static_cast<std::uint64_t>(max)) return std::unexpected(ctx.invalid_value(node, expected));
      return static_cast<std::int64_t>(node.as_uint());
    case Node::Kind::Int:
      if (node.as_int() < min) return std::unexpected(ctx.invalid_value(node, expected));
      return node.as_int();
    default: return std::unexpected(ctx.invalid_type(node, expected));
  }
}

Decoded<std::uint64_t> read_unsigned(const Node& node, const DecodeContext& ctx, std::uint64_t max,
                                     std::string_view expected, NegativeIs negative) {
  switch (node.kind()) {
    case Node::Kind::UInt:
      if (node.as_uint() > max) return std::unexpected(ctx.invalid_value(node, expected));
      return node.as_uint();
    case Node::Kind::Int:
      // A negative number is refused either way; the caller only chooses which of the two error
      // wordings is used.
      return std::unexpected(negative == NegativeIs::InvalidType ? ctx.invalid_type(node, expected)
                                                                 : ctx.invalid_value(node, expected));
    default: return std::unexpected(ctx.invalid_type(node, expected));
  }
}

// Lower-cases ASCII letters and the Kelvin sign, whose Unicode lower case is the plain letter k.
// Other bytes pass through unchanged, so the result is never longer than the input and the
// reservation suffices.
std::string keyword_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      out += 'k';
      // The sign takes three bytes; the loop's own increment skips the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ConfigError> visit_items(const Node& node, const DecodeContext& ctx, std::string_view expected,
                                       const ItemVisitor& visit) {
  if (!node.is_seq()) return ctx.invalid_type(node, expected);
  auto inner = ctx.enter(node);
  if (!inner) return std::move(inner.error());
  std::size_t i = 0;
  for (const Node& item : node.items()) {
    // Indexes count from 0. The item's context points at `inner`, so a visitor must not keep it
    // beyond the call.
    if (auto err = visit(item, inner->index(i++))) return err;
  }
  return std::nullopt;
}

std::optional<ConfigError> visit_entries(const Node& node, const DecodeContext& ctx, std::string_view expected,
                                         const EntryVisitor& visit) {
  if (!node.is_map()) return ctx.invalid_type(node, expected);
  auto inner = ctx.enter(node);
  if (!inner) return std::move(inner.error());
  for (const NodeEntry& e : node.entries()) {
    // Scalar keys are taken as text, so a number can serve as a key. A key that cannot be read is
    // reported under the mapping's own path. Repeated keys are not looked for here: the visitor
    // gets each entry in turn.
    auto key = read_text(e.key, *inner);
    if (!key) return std::move(key.error());
    if (auto err = visit(*key, e.value, inner->key(*key))) return err;
  }
  return std::nullopt;
}

std::optional<ConfigError> read_fields(const Node& node, const DecodeContext& ctx, std::string_view name,
                                       const std::vector<std::string_view>& keys, const FieldReader& read_field,
                                       const FieldRules& rules) {
  if (!node.is_map()) return ctx.invalid_type(node, "struct " + std::string(name));
  auto inner = ctx.enter(node);
  if (!inner) return std::move(inner.error());
  std::vector<bool> seen(keys.size());
  for (const NodeEntry& e : node.entries()) {
    if (!e.key.is_scalar()) return inner->invalid_type(e.key, "field identifier");
    const std::string key = scalar_text(e.key);
    const auto it = rules.fold_case ? std::find_if(keys.begin(), keys.end(),
                                                   [&](std::string_view k) { return base::ascii_iequals(k, key); })
                                    : std::find(keys.begin(), keys.end(), key);
    const DecodeContext child = inner->key(key);
    if (it == keys.end()) {
      // The value of an unknown key is ignored, yet it still has to respect the depth limit.
      if (auto err = child.check_depth(e.value)) return err;
      continue;
    }
    const auto i = static_cast<std::size_t>(it - keys.begin());
    // With fold_case, "Port" and "port" are the same field, so the second one is a duplicate. The
    // error carries the path and mark of the mapping, not of the entry.
    if (seen[i]) return ctx.error("duplicate field `" + key + "`", node.mark());
    seen[i] = true;
    if (auto err = read_field(i, e.value, child)) return err;
  }
  // Fields beyond the end of the required list are optional, so an empty list requires nothing.
  // The first missing field in key order is the one reported.
  for (std::size_t i = 0; i < rules.required.size() && i < keys.size(); ++i)
    if (rules.required[i] && !seen[i]) return ctx.error("missing field `" + std::string(keys[i]) + "`", node.mark());
  return std::nullopt;
}

std::uint32_t OptionNames::hash(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a: names are short
  // The cast keeps bytes above 127 from being sign-extended, which would change the upper bits of
  // the hash.
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Slots hold the index plus one, so that zero can mark a free slot. The mask needs a power-of-two
// size, and the probe ends only because add() keeps at least half the slots free.
void OptionNames::place(std::size_t index) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t h = hash(names_[index].text);
  std::size_t i = h & mask;
  while (slots_[i].index != 0) i = (i + 1) & mask;
  slots_[i] = Slot{h, static_cast<std::uint32_t>(index + 1)};
}

void OptionNames::add(OptionName name) {
  for (OptionName& known : names_) {
    if (known.text != name.text) continue;
    // A proper name takes over the entry of an alias with the same text. Its slot stays right, as
    // text and position are unchanged. In other clashes the name added first stays.
    if (known.alias && !name.alias) known = name;
    return;
  }
  names_.push_back(name);
  // Keeps the table at most half full. The first name creates 16 slots; the ninth needs 18, so the
  // table grows to 32.
  if (names_.size() * 2 <= slots_.size()) {
    place(names_.size() - 1);
    return;
  }
  slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), Slot{});
  // The new size changes the mask and with it each name's home slot, so the names are all placed
  // again, the new one included.
  for (std::size_t i = 0; i < names_.size(); ++i) place(i);
}

// Returns the field's index in the option table, which aliases share with the proper name, or
// npos. The empty table is handled first because it has no slot to end the probe.
std::size_t OptionNames::find(std::string_view key) const {
  if (slots_.empty()) return std::string_view::npos;
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t h = hash(key);
  for (std::size_t i = h & mask; slots_[i].index != 0; i = (i + 1) & mask) {
    if (slots_[i].hash != h) continue;
    const OptionName& name = names_[slots_[i].index - 1];
    if (name.text == key) return name.field;
  }
  return std::string_view::npos;
}

namespace {

// Searches the value at every level, mapping keys included.
bool holds_tag(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Tagged: return true;
    case Node::Kind::Seq: return std::ranges::any_of(node.items(), [](const Node& item) { return holds_tag(item); });
    case Node::Kind::Map:
      return std::ranges::any_of(node.entries(),
                                 [](const NodeEntry& e) { return holds_tag(e.key) || holds_tag(e.value); });
    default: return false;
  }
}

// The fields of one mapping met so far. Option records have a few dozen
// fields and every entry of a big list is read through one: their marks sit
// on the stack, not in an allocation each.
class OptionFieldsSeen {
 public:
  explicit OptionFieldsSeen(std::size_t fields) {
    // Up to 128 fields fit inline; 129 need (129 + 63) / 64 = 3 words on the heap. Whether spill_
    // is empty then decides which storage words() returns, so it must not be resized later.
    if (fields > kInlineWords * 64) spill_.resize((fields + 63) / 64);
  }
  bool operator[](std::size_t i) const { return (words()[i / 64] >> (i % 64) & 1) != 0; }
  // Field 70 is bit 6 of word 1.
  void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  static constexpr std::size_t kInlineWords = 2;
  const std::uint64_t* words() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  std::uint64_t* words() { return spill_.empty() ? inline_.data() : spill_.data(); }
  std::array<std::uint64_t, kInlineWords> inline_{};
  std::vector<std::uint64_t> spill_;
};

std::optional<ConfigError> missing_required(const OptionTable& table, const OptionFieldsSeen& seen,
                                            const DecodeContext& ctx, Mark mark) {
  for (std::size_t i = 0; i < table.required.size() && i < table.keys.size(); ++i)
    if (table.required[i] && !seen[i]) return ctx.error("missing field `" + std::string(table.keys[i]) + "`", mark);
  return std::nullopt;
}

}  // namespace

// The visitor answers true to take an entry, false to leave it, or an error to stop. Taken entries
// are struck off, so a later visit sees only what remains, and the loop ends early once nothing is
// left.
std::optional<ConfigError> Leftovers::visit(const Visitor& visit) {
  if (map_ == nullptr) return std::nullopt;
  const auto entries = map_->entries();
  for (std::size_t i = 0; i < entries.size() && count_ > 0; ++i) {
    if (!left_[i]) continue;
    // The key can be read as a string unchecked because read_option_fields keeps an entry only
    // after testing that its untagged key is one.
    auto taken = visit(untagged(entries[i].key).as_string(), entries[i].value);
    if (!taken) return std::move(taken.error());
    if (*taken) {
      left_[i] = false;
      --count_;
    }
  }
  return std::nullopt;
}

std::optional<ConfigError> read_option_fields(const Node& node, const DecodeContext& ctx, const OptionTable& table,
                                              const FieldReader& read_field, Leftovers* leftovers) {
  const Node& value = untagged(node);
  OptionFieldsSeen seen(table.keys.size());
  // A null value counts as an empty mapping: it is accepted unless the table has a required field.
  if (value.is_null()) return missing_required(table, seen, ctx, node.mark());
  if (!value.is_map()) return ctx.invalid_type(value, "struct " + std::string(table.name));
  auto inner = ctx.enter(value);
  if (!inner) return std::move(inner.error());
  if (leftovers) *leftovers = Leftovers(value);
  const auto entries = value.entries();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Node& key = untagged(entries[e].key);
    if (!key.is_string()) return inner->invalid_type(key, "field identifier");
    const std::string_view text = key.as_string();
    const DecodeContext child = inner->key(text);
    const std::size_t i = table.names.find(text);
    if (i == std::string_view::npos) {
      // When no one collects leftovers, an unknown key is skipped without a look at its value.
      if (!leftovers) continue;
      // Kept values are walked whole here, so their depth is bounded first.
      if (auto err = child.check_depth(entries[e].value)) return err;
      if (holds_tag(entries[e].value))
        return child.error("untagged and internally tagged enums do not support enum input", entries[e].value.mark());
      leftovers->keep(e);
      continue;
    }
    // An alias and its proper name lead to the same index, so giving both is a duplicate, reported
    // under the table's key for that field.
    if (seen[i]) return ctx.error("duplicate field `" + std::string(table.keys[i]) + "`", value.mark());
    seen.set(i);
    if (auto err = read_field(i, entries[e].value, child)) return err;
  }
  return missing_required(table, seen, ctx, value.mark());
}

// Runs a further table over the entries an earlier one did not know. Known keys are read and
// taken, while the others stay in the list for the next table. Child contexts come straight from
// ctx, so no depth is spent here.
std::optional<ConfigError> take_option_fields(Leftovers& list, const DecodeContext& ctx, const OptionTable& table,
                                              const FieldReader& read_field) {
  OptionFieldsSeen seen(table.keys.size());
  auto err = list.visit([&](std::string_view key, const Node& value) -> Leftovers::Taken {
    const std::size_t i = table.names.find(key);
    if (i == std::string_view::npos) return false;
    if (seen[i])
      return std::unexpected(ctx.error("duplicate field `" + std::string(table.keys[i]) + "`", value.mark()));
    seen.set(i);
    if (auto e = read_field(i, value, ctx.key(key))) return std::unexpected(std::move(*e));
    return true;
  });
  if (err) return err;
  // The mapping's node is not at hand here, so a missing field is reported without a position.
  return missing_required(table, seen, ctx, {});
}

// The reader keeps the record's address and a reference to the slots, so both must outlive it.
// Slots are matched to fields by index and must follow the order of the table's keys.
FieldReader slot_reader(void* record, const std::vector<FieldSlot>& slots) {
  return [record, &slots](std::size_t field, const Node& value, const DecodeContext& ctx) {
    const FieldSlot& slot = slots[field];
    return slot.read->read_into(slot.locate(record, slot), value, ctx);
  };
}

// Tells whether an option was given at all: `false`, 0 or an empty list count as present, and only
// null, under however many tags, as absent. It never fails.
Decoded<bool> read_presence(const Node& value, const DecodeContext&) {
  const Node* n = &value;
  while (n->kind() == Node::Kind::Tagged) n = &n->tagged_value();
  return !n->is_null();
}

}  // namespace vexa::config
