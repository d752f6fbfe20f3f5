// The generic YAML value tree of the configuration reader.
//
// A Node is null, a boolean, an integer (Int holds negative values, UInt the
// others, so equal numbers compare equal whatever their source), a float, a
// text, a sequence, a mapping (insertion order kept, keys are any value) or a
// tagged value. Nodes are immutable and share their children: copying one is a
// reference-count bump, which is what lets aliases and merge keys reuse
// subtrees without expanding them. Every node carries the position it was read
// from (line and column from 1; 0 when it has none).
//
// A node is a 16-byte handle: its kind, its position and an 8-byte value.
// Null, booleans, numbers and texts of up to 7 bytes live in the handle
// itself; longer texts and collections in one shared allocation that holds
// the value whole (the text's bytes, the collection's children). Big
// documents are mostly scalars, and their size is what the reader's peak
// memory is made of.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::config {

struct Mark {
  std::uint32_t line = 0;    // from 1; 0: no position
  std::uint32_t column = 0;  // from 1, counted in characters
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct NodeEntry;
class CollectionBuilder;

class Node {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Seq, Map, Tagged };
  using Entry = NodeEntry;

  Node() noexcept { payload_.u = 0; }  // null without a position
  Node(const Node& other) noexcept;
  Node(Node&& other) noexcept : line_(other.line_), tag_column_(other.tag_column_), payload_(other.payload_) {
    other.tag_column_ &= kColumnMask;  // left as a null
  }
  Node& operator=(const Node& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  ~Node();

  static Node null(Mark mark = {});
  static Node boolean(bool value, Mark mark = {});
  // A value >= 0 is stored as UInt.
  static Node integer(std::int64_t value, Mark mark = {});
  static Node unsigned_integer(std::uint64_t value, Mark mark = {});
  static Node floating(double value, Mark mark = {});
  static Node string(std::string_view value, Mark mark = {});
  static Node sequence(std::vector<Node> items, Mark mark = {});
  static Node mapping(std::vector<Entry> entries, Mark mark = {});
  static Node tagged(std::string_view tag, Node value, Mark mark = {});

  Kind kind() const {
    const std::uint32_t r = rep();
    return r == kInlineString ? Kind::String : static_cast<Kind>(r);
  }
  // Columns beyond 2^28 - 1 are kept as that figure.
  Mark mark() const { return Mark{line_, tag_column_ & kColumnMask}; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_scalar() const;  // null, boolean, number or text
  bool is_map() const { return kind() == Kind::Map; }
  bool is_seq() const { return kind() == Kind::Seq; }
  bool is_string() const { return kind() == Kind::String; }

  // Accessors of the matching kind; another kind gives false, 0, "" or empty.
  bool as_bool() const;
  std::int64_t as_int() const;    // Int
  std::uint64_t as_uint() const;  // UInt
  double as_float() const;
  std::string_view as_string() const;
  std::span<const Node> items() const;
  std::span<const Entry> entries() const;
  std::string_view tag() const;  // Tagged: "!name", "!!name" or "!<uri>"
  const Node& tagged_value() const;

  // The value under the text key `key` of a mapping, or null.
  const Node* find(std::string_view key) const;

  // Number of nodes the tree has once every shared subtree is counted each
  // time it occurs.
  std::uint64_t expanded_size() const;
  // Levels of sequences and mappings, this one included (0 for a scalar).
  std::uint32_t height() const;
  // Structural hash and equality; positions are ignored, NaN equals NaN.
  std::size_t hash() const;
  friend bool operator==(const Node& a, const Node& b);

  // Same value, other position (the children are shared).
  Node with_mark(Mark mark) const;
  // Identity of the shared value, for memo tables; null for the values held
  // in the handle itself (scalars other than long texts).
  const void* identity() const { return shared() ? payload_.data : nullptr; }

  struct Data;  // defined with the implementation

 private:
  friend class CollectionBuilder;

  // How the value is held: the kinds, and a text held in the handle.
  static constexpr std::uint32_t kInlineString = 9;
  static constexpr std::uint32_t kColumnMask = (std::uint32_t{1} << 28) - 1;

  Node(std::uint32_t rep, Mark mark) noexcept;
  std::uint32_t rep() const { return tag_column_ >> 28; }
  bool shared() const;

  std::uint32_t line_ = 0;
  std::uint32_t tag_column_ = 0;  // rep in the top 4 bits, the column below
  union Payload {
    bool boolean;
    std::int64_t int_value;
    std::uint64_t u;
    double float_value;
    const Data* data;
    // Texts up to 7 bytes; the last byte holds the length.
    unsigned char chars[8];
  } payload_;
};

static_assert(sizeof(Node) == 16 && alignof(Node) == 8, "two nodes make one 32-byte mapping entry on every target");

struct NodeEntry {
  Node key;
  Node value;
};

// Builds a sequence or a mapping child by child in the allocation that
// becomes the collection: no second copy of the children is ever held.
class CollectionBuilder {
 public:
  explicit CollectionBuilder(Node::Kind kind = Node::Kind::Seq) : kind_(kind) {}
  CollectionBuilder(CollectionBuilder&& other) noexcept;
  CollectionBuilder& operator=(CollectionBuilder&& other) noexcept;
  CollectionBuilder(const CollectionBuilder&) = delete;
  CollectionBuilder& operator=(const CollectionBuilder&) = delete;
  ~CollectionBuilder();

  std::size_t size() const { return size_; }
  // Room for `children` in all, so that pushing up to them never grows the
  // allocation.
  void reserve(std::size_t children);
  void push(Node item);             // a sequence's next item
  void push(Node key, Node value);  // a mapping's next entry
  std::span<const Node> items() const;
  std::span<const NodeEntry> entries() const;
  // The collection; the builder is left empty.
  Node finish(Mark mark);

 private:
  void* reserve_one();
  void grow_to(std::size_t want);

  Node::Kind kind_;
  Node::Data* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// While one lives on a thread, the texts longer than a handle holds that the
// thread makes share large allocations (slabs) instead of one each: reading
// a big document then costs a fraction of the allocator's time. A slab is
// freed once all of its texts are gone, so use it where the nodes made die
// together (a document read).
class TextSlabScope {
 public:
  TextSlabScope();
  ~TextSlabScope();
  TextSlabScope(const TextSlabScope&) = delete;
  TextSlabScope& operator=(const TextSlabScope&) = delete;
};

// The first sequence or mapping, in document order, that lies more than
// `levels` levels of sequences and mappings deep in `node` (the node itself
// being level 1). Only meaningful when node.height() > levels.
const Node& first_too_deep(const Node& node, std::uint32_t levels);

// The text the YAML writer gives a scalar: "null", "true"/"false", integers
// in decimal, floats in shortest round-trip form (".nan", ".inf", "-.inf",
// "1000.0", "1e100"), texts unchanged. Empty for collections.
std::string scalar_text(const Node& node);

// The shortest round-trip float text as the YAML writer renders it.
std::string yaml_float_text(double value);

// A float as diagnostics print it: every digit written out, with a decimal
// point ("1000.0", "0.00000015", "NaN", "inf", "-inf").
std::string float_display_text(double value);

// The value in diagnostic notation: Null, Bool(true), Number(8), String("a"),
// Sequence [..], Mapping {..}, TaggedValue { tag: !t, value: .. }.
std::string debug_text(const Node& node);

// The node under all of its tags ("!a !b x" is x); the node itself when it
// has none.
const Node& untagged(const Node& node);

}  // namespace vexa::config
