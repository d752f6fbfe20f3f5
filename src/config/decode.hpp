// The typed decoding layer: reads records, lists, maps and scalars out of a
// Node tree under the value rules of the configuration document.
//
// Every configuration record is declared once as a table of its keys:
//
//   Decoded<RawProfile> Decode<RawProfile>::read(const Node& n, const DecodeContext& c) {
//     static const Fields<RawProfile> fields = Fields<RawProfile>("RawProfile")
//         .field("store-selected", &RawProfile::store_selected)
//         .field("store-fake-ip", &RawProfile::store_fake_ip);
//     return fields.read(n, c);
//   }
//
// A field's reader is Decode<T> of its member type unless one is given. The
// record starts from its default-constructed value, so a key that is absent
// keeps the member's initialiser. Unknown keys are skipped with their value,
// keys match byte for byte, and every error carries the key path and the
// position of the value it is about.
//
// Value rules (the texts are those the file format's users know):
//   integer   a number node within the type's range; "invalid type: ..." for
//             any other kind, "invalid value: integer `N`, expected u32" when
//             out of range
//   boolean   a boolean node only
//   text      the text of any scalar, as the YAML writer renders it (a number
//             gives its decimal text, null gives "null")
//   optional  null gives absent
//   list      a sequence, element by element ("[i]" in the path)
//   named map a mapping keyed by the text of each key
//   record    a mapping, "struct <Name>" expected otherwise
//
// The option records of proxy entries read by rules of their own, chosen by
// declaring them as Fields<R, Contract::Option> (config/option_record.hpp).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/node.hpp"
#include "config/text_lines.hpp"

namespace vexa::config {

template <class T>
using Decoded = std::expected<T, ConfigError>;

// The value of `d` passed through `fn`, or d's error.
template <class T, class Fn>
auto transform_decoded(Decoded<T>&& d, Fn fn) -> Decoded<std::invoke_result_t<Fn, T>> {
  if (!d) return std::unexpected(std::move(d.error()));
  return fn(std::move(*d));
}

// A map keyed by text (named providers, sub-rules, sniffer protocols).
template <class T>
using NamedMap = std::map<std::string, T, std::less<>>;

// Where the value being decoded sits: its key path (rendered only when an
// error is made) and the nesting levels still allowed. Contexts form a chain
// on the caller's stack; a child must not outlive its parent or the key text
// it was given.
class DecodeContext {
 public:
  static constexpr std::uint32_t kDefaultDepth = 128;

  explicit DecodeContext(std::uint32_t depth = kDefaultDepth) : depth_(depth) {}

  DecodeContext key(std::string_view key) const;
  DecodeContext unknown_key() const;  // under a key that is not a scalar: "?"
  DecodeContext index(std::size_t index) const;

  // The context inside the sequence or mapping `node`: one level fewer, or
  // "recursion limit exceeded" at the node when none is left.
  Decoded<DecodeContext> enter(const Node& node) const;
  // The same refusal for a value that is kept or skipped whole.
  std::optional<ConfigError> check_depth(const Node& node) const;

  std::uint32_t depth() const { return depth_; }
  std::string path() const;  // empty at the top

  ConfigError error(std::string reason, Mark mark) const;
  // "invalid type: <found>, expected <expected>" at the node.
  ConfigError invalid_type(const Node& found, std::string_view expected) const;
  // "invalid value: <found>, expected <expected>" at the node.
  ConfigError invalid_value(const Node& found, std::string_view expected) const;

 private:
  enum class Segment : std::uint8_t { Root, Key, Unknown, Index };
  DecodeContext child(Segment segment) const;
  void append_path(std::string& out) const;

  const DecodeContext* parent_ = nullptr;
  Segment segment_ = Segment::Root;
  std::string_view key_;
  std::size_t index_ = 0;
  std::uint32_t depth_;
};

// How a value is named as "found" in an invalid-type message: "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map", "enum" (a tagged value).
std::string found_text(const Node& node);

// A reader is any callable (const Node&, const DecodeContext&) -> Decoded<T>.
template <class Fn>
using ReadResult = typename std::invoke_result_t<Fn, const Node&, const DecodeContext&>::value_type;

// --- scalar readers --------------------------------------------------------

Decoded<bool> read_bool(const Node& node, const DecodeContext& ctx);
// Any scalar as its written text; a tagged scalar gives its text too.
Decoded<std::string> read_text(const Node& node, const DecodeContext& ctx);
// A text node only ("a string"): for records read from an already typed
// tree, where a number is not taken for a text.
Decoded<std::string> read_string_value(const Node& node, const DecodeContext& ctx);
// Any value, kept as a tree.
Decoded<Node> read_any(const Node& node, const DecodeContext& ctx);
// A mapping kept as a tree ("a YAML mapping").
Decoded<Node> read_raw_mapping(const Node& node, const DecodeContext& ctx);

enum class NegativeIs : std::uint8_t {
  InvalidValue,  // "invalid value: integer `-1`, expected u32"
  InvalidType,   // "invalid type: integer `-1`, expected u64"
};

Decoded<std::int64_t> read_signed(const Node& node, const DecodeContext& ctx, std::int64_t min, std::int64_t max,
                                  std::string_view expected);
Decoded<std::uint64_t> read_unsigned(const Node& node, const DecodeContext& ctx, std::uint64_t max,
                                     std::string_view expected, NegativeIs negative);

template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

template <std::integral T>
Decoded<T> read_integer(const Node& node, const DecodeContext& ctx) {
  constexpr auto name = integer_name<T>();
  if constexpr (std::is_signed_v<T>) {
    return transform_decoded(read_signed(node, ctx, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name),
                             [](std::int64_t v) { return static_cast<T>(v); });
  } else {
    return transform_decoded(read_unsigned(node, ctx, std::numeric_limits<T>::max(), name, NegativeIs::InvalidValue),
                             [](std::uint64_t v) { return static_cast<T>(v); });
  }
}

// An unsigned integer of the platform's size type ("usize"): no unsigned
// integer is an invalid type, one above the type's largest value an invalid
// value. `Size` is a parameter so that both widths can be checked anywhere.
template <std::unsigned_integral Size = std::size_t>
Decoded<Size> read_usize(const Node& node, const DecodeContext& ctx) {
  return transform_decoded(read_unsigned(node, ctx, std::numeric_limits<Size>::max(), "usize", NegativeIs::InvalidType),
                           [](std::uint64_t v) { return static_cast<Size>(v); });
}

// --- keywords --------------------------------------------------------------

// Lower-cases a keyword the way full Unicode case mapping does, as far as the
// result can still equal an ASCII keyword: ASCII letters and the Kelvin sign
// (which maps to 'k'); every other character is kept as it is.
std::string keyword_lower(std::string_view text);

// The value whose keyword equals `text` after keyword_lower, if any.
template <class E, std::size_t N>
std::optional<E> match_keyword(std::string_view text, const std::pair<std::string_view, E> (&table)[N]) {
  const std::string lower = keyword_lower(text);
  for (const auto& [word, value] : table)
    if (lower == word) return value;
  return std::nullopt;
}

// A reader of an enumeration written as text: the text of any scalar, handed
// to `parse`; a text that `parse` refuses fails with `message` at the value.
template <class E>
auto keyword_of(std::optional<E> (*parse)(std::string_view), std::string_view message) {
  return [parse, message](const Node& node, const DecodeContext& ctx) -> Decoded<E> {
    auto text = read_text(node, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto v = parse(*text)) return *v;
    return std::unexpected(ctx.error(std::string(message), node.mark()));
  };
}

// --- collections -----------------------------------------------------------

using ItemVisitor = std::function<std::optional<ConfigError>(const Node& item, const DecodeContext& ctx)>;
using EntryVisitor =
    std::function<std::optional<ConfigError>(std::string_view key, const Node& value, const DecodeContext& ctx)>;

// Checks that `node` is a sequence (else "invalid type: ..., expected <expected>")
// and visits every item with its index in the path.
std::optional<ConfigError> visit_items(const Node& node, const DecodeContext& ctx, std::string_view expected,
                                       const ItemVisitor& visit);
// Checks that `node` is a mapping and visits every entry by the text of its
// key (a key that is no scalar: "invalid type: ..., expected a string").
std::optional<ConfigError> visit_entries(const Node& node, const DecodeContext& ctx, std::string_view expected,
                                         const EntryVisitor& visit);

template <class Fn>
auto list_of(Fn read) {
  return [read = std::move(read)](const Node& node, const DecodeContext& ctx) -> Decoded<std::vector<ReadResult<Fn>>> {
    std::vector<ReadResult<Fn>> out;
    out.reserve(node.items().size());
    auto err = visit_items(node, ctx, "a sequence", [&](const Node& item, const DecodeContext& c) {
      auto v = read(item, c);
      if (!v) return std::optional<ConfigError>(std::move(v.error()));
      out.push_back(std::move(*v));
      return std::optional<ConfigError>();
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  };
}

template <class Fn>
auto optional_of(Fn read) {
  return
      [read = std::move(read)](const Node& node, const DecodeContext& ctx) -> Decoded<std::optional<ReadResult<Fn>>> {
        if (node.is_null()) return std::optional<ReadResult<Fn>>();
        return transform_decoded(read(node, ctx), [](auto v) { return std::optional<ReadResult<Fn>>(std::move(v)); });
      };
}

// A named map: a later entry whose key has the same text replaces the earlier.
template <class Fn>
auto map_of(Fn read) {
  using Map = NamedMap<ReadResult<Fn>>;
  return [read = std::move(read)](const Node& node, const DecodeContext& ctx) -> Decoded<Map> {
    Map out;
    auto err = visit_entries(node, ctx, "a map", [&](std::string_view key, const Node& value, const DecodeContext& c) {
      auto v = read(value, c);
      if (!v) return std::optional<ConfigError>(std::move(v.error()));
      out.insert_or_assign(std::string(key), std::move(*v));
      return std::optional<ConfigError>();
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  };
}

// --- default readers by type -----------------------------------------------

// Decode<T>::read(node, ctx) is the reader a field of type T gets by default.
// Record headers specialise it for their records.
template <class T>
struct Decode;

template <>
struct Decode<bool> {
  static Decoded<bool> read(const Node& n, const DecodeContext& c) { return read_bool(n, c); }
};
template <>
struct Decode<std::string> {
  static Decoded<std::string> read(const Node& n, const DecodeContext& c) { return read_text(n, c); }
};
// A list of texts in one buffer, each item read as a text.
template <>
struct Decode<TextLines> {
  static Decoded<TextLines> read(const Node& n, const DecodeContext& c);
};
template <>
struct Decode<Node> {
  static Decoded<Node> read(const Node& n, const DecodeContext& c) { return read_any(n, c); }
};
template <std::integral T>
struct Decode<T> {
  static Decoded<T> read(const Node& n, const DecodeContext& c) { return read_integer<T>(n, c); }
};
template <class T>
struct Decode<std::optional<T>> {
  static Decoded<std::optional<T>> read(const Node& n, const DecodeContext& c) {
    return optional_of(&Decode<T>::read)(n, c);
  }
};
template <class T>
struct Decode<std::vector<T>> {
  static Decoded<std::vector<T>> read(const Node& n, const DecodeContext& c) { return list_of(&Decode<T>::read)(n, c); }
};
template <class T>
struct Decode<NamedMap<T>> {
  static Decoded<NamedMap<T>> read(const Node& n, const DecodeContext& c) { return map_of(&Decode<T>::read)(n, c); }
};

template <class T>
Decoded<T> decode(const Node& node, const DecodeContext& ctx = DecodeContext()) {
  return Decode<T>::read(node, ctx);
}

// --- records ---------------------------------------------------------------

// Reads the mapping `node` as the record named `name` ("struct <name>" is
// expected otherwise): for each entry in order, a key equal to keys[i] calls
// read_field(i, value, ctx); other keys are skipped with their value; a key
// met twice gives "duplicate field `<key>`". With `fold_case`, keys match
// with ASCII letters compared regardless of case (the proxy entries, whose
// writers are used to that); a field marked in `required` that never came
// gives "missing field `<key>`", the first such in declaration order.
using FieldReader =
    std::function<std::optional<ConfigError>(std::size_t field, const Node& value, const DecodeContext& ctx)>;
struct FieldRules {
  std::vector<bool> required;  // by field index; shorter means not required
  bool fold_case = false;
};
std::optional<ConfigError> read_fields(const Node& node, const DecodeContext& ctx, std::string_view name,
                                       const std::vector<std::string_view>& keys, const FieldReader& read_field,
                                       const FieldRules& rules = {});

// The keys of an option record's mapping that are none of its fields, in
// document order, kept for the block read after the record (the common
// dialer block). Each value has been checked to hold no tagged value. The
// list refers to the mapping it was made from and lives no longer than the
// record read.
class Leftovers {
 public:
  Leftovers() = default;
  explicit Leftovers(const Node& mapping) : map_(&mapping), left_(mapping.entries().size()) {}

  void keep(std::size_t entry) {
    left_[entry] = true;
    ++count_;
  }
  std::size_t size() const { return count_; }

  // What a visitor says of an entry: taken out of the list or left, or the
  // error that ends the walk.
  using Taken = Decoded<bool>;
  using Visitor = std::function<Taken(std::string_view key, const Node& value)>;
  // Hands every entry still in the list to `visit`, in document order.
  std::optional<ConfigError> visit(const Visitor& visit);

 private:
  const Node* map_ = nullptr;
  std::vector<bool> left_;  // by entry index of the mapping
  std::size_t count_ = 0;
};

// The rules of the option records of proxy entries and of the blocks nested
// in them (declared with OptionFields, config/option_record.hpp):
//   - tags around the value are looked through; null reads as an empty
//     mapping; any other non-mapping is "invalid type: <found>, expected
//     struct <name>";
//   - a key is looked through its tags and must then be a text ("invalid
//     type: <found>, expected field identifier"); it matches a field's name
//     or alias exactly (keys were normalised before, normalize_option_keys);
//   - a field met twice is "duplicate field `<name>`", a required field not
//     met "missing field `<name>`" (a null counts as met);
//   - any other key goes to the leftover list when the record keeps one,
//     whose values may hold no tagged value ("untagged and internally
//     tagged enums do not support enum input"); a block without one drops
//     such keys unread.
// A text a key may have, and the field it names.
struct OptionName {
  std::string_view text;
  std::size_t field = 0;
  bool alias = false;
};
// A record's names and aliases, found through an open-addressed table of
// their hashes: every key of every entry of a big list is looked up here.
class OptionNames {
 public:
  // A field's name takes the place of an alias written alike; otherwise
  // the name first declared stays.
  void add(OptionName name);
  // The field `key` names; npos for none.
  std::size_t find(std::string_view key) const;

 private:
  // A name's place and the hash of its text: a key is compared with a
  // name only when the hashes agree, which most keys that name nothing (the
  // dial options a record hands on) never do.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;  // + 1 into names_; 0 is free
  };
  static std::uint32_t hash(std::string_view text);
  void place(std::size_t index);

  std::vector<OptionName> names_;
  std::vector<Slot> slots_;
};

struct OptionTable {
  std::string_view name;
  const std::vector<std::string_view>& keys;  // the fields' names
  const OptionNames& names;                   // names and aliases
  const std::vector<bool>& required;
};
// Reads `node` by these rules; `leftovers` (kept keys) is filled when given.
std::optional<ConfigError> read_option_fields(const Node& node, const DecodeContext& ctx, const OptionTable& table,
                                              const FieldReader& read_field, Leftovers* leftovers);
// Takes out of `list` the entries whose key is a field or an alias of the
// table, reading each; "duplicate field `<key>`" when one comes twice.
std::optional<ConfigError> take_option_fields(Leftovers& list, const DecodeContext& ctx, const OptionTable& table,
                                              const FieldReader& read_field);

// Which rules a record table reads by.
enum class Contract : std::uint8_t {
  Config,  // the configuration document's records (the comment on top)
  Option,  // option records of proxy entries (OptionTable's comment)
};

// The reader an option record's field of type T gets by default, and the
// strict one (no conversion between kinds); both are defined with the
// option-record contract in config/option_record.hpp.
template <class T>
struct OptionShape;
template <class T>
struct StrictShape;

// A field's reader with its record and member erased: one class for each
// pair of member type and reader type, shared by every field of every
// record that reads such a member so, rather than one per field. `In` is
// what the reader reads: a value, or the leftover keys an option record
// fills a block from.
template <class In>
class ErasedRead {
 public:
  virtual ~ErasedRead() = default;
  // Reads `in` into the member at `member`.
  virtual std::optional<ConfigError> read_into(void* member, In in, const DecodeContext& ctx) const = 0;
};
using FieldRead = ErasedRead<const Node&>;
using LeftoverRead = ErasedRead<Leftovers&>;

template <class In, class T, class Fn>
class ErasedReadOf final : public ErasedRead<In> {
 public:
  explicit ErasedReadOf(Fn read) : read_(std::move(read)) {}
  std::optional<ConfigError> read_into(void* member, In in, const DecodeContext& ctx) const override {
    auto v = read_(in, ctx);
    if (!v) return std::move(v.error());
    *static_cast<T*>(member) = std::move(*v);
    return std::nullopt;
  }

 private:
  Fn read_;
};

// Where a field's member sits in a record: the member pointer, kept as
// bytes, and the function that applies it to a record, one per record and
// member type.
struct FieldSlot {
  using Locate = void* (*)(void* record, const FieldSlot& slot);
  Locate locate = nullptr;
  alignas(std::ptrdiff_t) unsigned char member[sizeof(std::ptrdiff_t)] = {};
  std::unique_ptr<const FieldRead> read;
};

// The field reader that fills `record` through `slots`, by field index.
FieldReader slot_reader(void* record, const std::vector<FieldSlot>& slots);

// The reader of a presence field: whether a value other than null (also
// under tags) was written.
Decoded<bool> read_presence(const Node& value, const DecodeContext& ctx);

template <class R, Contract C = Contract::Config>
class Fields {
 public:
  explicit Fields(std::string_view record_name) : name_(record_name) {}

  // Config records: Decode<T>. Option records: the weak reader of T's shape
  // (config/option_record.hpp).
  template <class T>
  Fields&& field(std::string_view key, T R::*member) && {
    if constexpr (C == Contract::Option) return std::move(*this).field(key, member, &OptionShape<T>::read);
    else return std::move(*this).field(key, member, &Decode<T>::read);
  }

  template <class T, class Fn>
  Fields&& field(std::string_view key, T R::*member, Fn read) && {
    names_.add({.text = key, .field = keys_.size()});
    keys_.push_back(key);
    FieldSlot& slot = slots_.emplace_back();
    slot.locate = &locate<T>;
    store(slot, member);
    slot.read = std::make_unique<const ErasedReadOf<const Node&, T, Fn>>(std::move(read));
    return std::move(*this);
  }

  // An option record's field read strictly: the value (tags looked
  // through) must already be of T's kind.
  template <class T>
      Fields&& strict(std::string_view key, T R::*member) && requires(C == Contract::Option) {
    return std::move(*this).field(key, member, &StrictShape<T>::read);
  }

  // An option record's field that keeps only whether a value other than
  // null (also under tags) was written; the value is dropped unread.
  Fields&& presence(std::string_view key, bool R::*member) && requires(C == Contract::Option) {
    return std::move(*this).field(key, member, &read_presence);
  }

  // Another key for the field declared last; messages name the field.
  Fields&& alias(std::string_view key) && requires(C == Contract::Option) {
    names_.add({.text = key, .field = keys_.size() - 1, .alias = true});
    return std::move(*this);
  }

  // The record keeps its unmatched keys, and after its own fields and its
  // required check, `read(Leftovers&, const DecodeContext&) -> Decoded<B>`
  // fills `member` from them (the common dialer block).
  template <class B, class Fn>
      Fields&& leftover(B R::*member, Fn read) && requires(C == Contract::Option) {
    leftover_.locate = &locate<B>;
    store(leftover_, member);
    leftover_read_ = std::make_unique<const ErasedReadOf<Leftovers&, B, Fn>>(std::move(read));
    return std::move(*this);
  }

  // The field declared last must be present.
  Fields&& required() && {
    rules_.required.resize(keys_.size());
    rules_.required.back() = true;
    return std::move(*this);
  }
  Fields&& fold_case() && requires(C == Contract::Config) {
    rules_.fold_case = true;
    return std::move(*this);
  }

  // The record is filled where it is returned: records are wide (dozens of
  // texts), and a big list reads thousands of them.
  Decoded<R> read(const Node& node, const DecodeContext& ctx) const {
    Decoded<R> out(std::in_place);
    R& record = *out;
    const FieldReader read_field = slot_reader(&record, slots_);
    std::optional<ConfigError> err;
    if constexpr (C == Contract::Option) {
      Leftovers list;
      const OptionTable table{name_, keys_, names_, rules_.required};
      err = read_option_fields(node, ctx, table, read_field, leftover_read_ ? &list : nullptr);
      if (!err && leftover_read_) err = leftover_read_->read_into(leftover_.locate(&record, leftover_), list, ctx);
    } else {
      err = read_fields(node, ctx, name_, keys_, read_field, rules_);
    }
    if (err) out = std::unexpected(std::move(*err));
    return out;
  }

  // An option record read from another record's leftover list: its fields
  // are taken out of the list, the other entries stay.
  Decoded<R> take(Leftovers& list, const DecodeContext& ctx) const requires(C == Contract::Option) {
    Decoded<R> out(std::in_place);
    const OptionTable table{name_, keys_, names_, rules_.required};
    if (auto err = take_option_fields(list, ctx, table, slot_reader(&*out, slots_)))
      out = std::unexpected(std::move(*err));
    return out;
  }

 private:
  template <class T>
  static void store(FieldSlot& slot, T R::*member) {
    static_assert(sizeof member <= sizeof slot.member);
    std::memcpy(slot.member, &member, sizeof member);
  }
  template <class T>
  static void* locate(void* record, const FieldSlot& slot) {
    T R::*member = nullptr;
    std::memcpy(&member, slot.member, sizeof member);
    return &(static_cast<R*>(record)->*member);
  }

  std::string_view name_;
  std::vector<std::string_view> keys_;
  std::vector<FieldSlot> slots_;
  OptionNames names_;
  FieldSlot leftover_;
  std::unique_ptr<const LeftoverRead> leftover_read_;
  FieldRules rules_;
};

}  // namespace vexa::config
