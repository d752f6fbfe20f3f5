/*
 * Holds configuration values as small reference-counted handles and builds, compares, hashes and
 * prints them. A Node keeps scalars and short texts in itself and points at a shared block for
 * longer texts and collections, so copying a Node never copies a subtree. CollectionBuilder grows
 * such a block in place and finish() turns it into a Node; sequence() and mapping() go through it.
 * Size and height are worked out at that moment, collection hashes on first demand. Blocks come
 * from malloc or, for texts, a per-thread slab, and destroy() gives each back the way it came.
 */
#include "config/node.hpp"

#include "base/error.hpp"
#include "base/float_text.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace vexa::config {

// The shared part of a long text or a collection, in one allocation:
//   String        the header, then the bytes
//   Seq, Map      the collection facts, then the items or entries
//   Tagged        the collection facts, the one inner value, then the tag's
//                 bytes
// Collections are grown in place while they are built (realloc), which moves
// their children's bytes: a Node is a handle without pointers into itself.
struct Node::Data {
  // Starts at 1 for the Node whose payload the maker of the block fills in; that Node is not
  // counted again.
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint32_t count = 0;  // text bytes, items, entries, or 1 for a tagged value
};

namespace {

// A text made while a TextSlabScope lives sits in a slab shared with the
// texts made after it, else in an allocation of its own.
struct StringData : Node::Data {
  std::uint32_t slab_offset = 0;  // from the slab's start; 0: its own allocation
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};

// A slab is freed when its last text goes and no scope makes texts in it.
struct Slab {
  std::atomic<std::uint32_t> live{1};  // texts in it, and 1 while it is current
};

constexpr std::size_t kSlabSize = 64 * 1024;
constexpr std::size_t kSlabTextLimit = 1024;  // longer texts get their own allocation

struct SlabCursor {
  unsigned depth = 0;
  Slab* slab = nullptr;
  std::size_t used = 0;
};
thread_local SlabCursor t_slab;

// Drops one count, a text's or the cursor's. Acquire-release order makes the other threads' last
// uses come before the free.
void release(Slab* slab) {
  if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~Slab();
    std::free(slab);
  }
}

// Room for a text of `bytes` in the current slab, or null.
StringData* slab_text(std::size_t bytes) {
  SlabCursor& c = t_slab;
  if (c.depth == 0 || bytes > kSlabTextLimit) return nullptr;
  // Rounded up so that the next header is aligned: with the 12-byte header a text of 10 bytes
  // needs 22 and takes 24.
  const std::size_t need = (sizeof(StringData) + bytes + alignof(StringData) - 1) & ~(alignof(StringData) - 1);
  if (!c.slab || c.used + need > kSlabSize) {
    void* raw = std::malloc(kSlabSize);
    if (!raw) throw std::bad_alloc();
    // Only the cursor's count goes: the old slab stays while it has texts. malloc came first, so
    // its failure leaves the cursor as it was.
    if (c.slab) release(c.slab);
    c.slab = new (raw) Slab();
    // The first text starts after the Slab header, so no text has the offset 0, which marks an
    // allocation of its own.
    c.used = (sizeof(Slab) + alignof(StringData) - 1) & ~(alignof(StringData) - 1);
  }
  auto* d = new (reinterpret_cast<char*>(c.slab) + c.used) StringData();
  d->slab_offset = static_cast<std::uint32_t>(c.used);
  c.used += need;
  c.slab->live.fetch_add(1, std::memory_order_relaxed);
  return d;
}

struct CollectionData : Node::Data {
  // Worked out on first use (collection_hash); 0 until then.
  mutable std::atomic<std::uint64_t> hash{0};
  std::uint64_t size = 1;
  std::uint32_t height = 0;
  std::uint32_t tag_size = 0;  // Tagged: the tag's bytes after the inner value
  Node* items() { return reinterpret_cast<Node*>(this + 1); }
  const Node* items() const { return reinterpret_cast<const Node*>(this + 1); }
  NodeEntry* entries() { return reinterpret_cast<NodeEntry*>(this + 1); }
  const NodeEntry* entries() const { return reinterpret_cast<const NodeEntry*>(this + 1); }
};

static_assert(alignof(CollectionData) <= alignof(std::max_align_t));
// Children start right behind the header, so its size must keep them aligned. reserve_one() counts
// in Nodes and needs an entry to be exactly two of them.
static_assert(sizeof(CollectionData) % alignof(Node) == 0 && sizeof(NodeEntry) == 2 * sizeof(Node));
static_assert(sizeof(StringData) == 12 && alignof(StringData) == 4 && alignof(Slab) <= alignof(StringData));

// Bytes 0 to 6 of the payload hold the characters, byte 7 the length.
constexpr std::uint32_t kMaxInline = 7;

std::string_view tag_of(const CollectionData* d) {
  return {reinterpret_cast<const char*>(d->items() + 1), d->tag_size};
}

const StringData* text(const Node::Data* d) { return static_cast<const StringData*>(d); }
const CollectionData* coll(const Node::Data* d) { return static_cast<const CollectionData*>(d); }

bool is_collection(Node::Kind k) { return k == Node::Kind::Seq || k == Node::Kind::Map || k == Node::Kind::Tagged; }

const Node kNullNode;

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser: spreads the bits so that XOR-combined entry hashes
  // of mappings do not cancel in practice.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t combine(std::uint64_t seed, std::uint64_t v) {
  return mix(seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6)));
}

// Shared subtrees let expanded sizes grow exponentially: with pairs whose two items are the same
// pair below, the size goes 1, 3, 7 and passes 64 bits at the 64th level. It then stays at the
// maximum instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t float_hash(double v) {
  // All NaN patterns share one hash because operator== takes any two NaNs as equal.
  if (std::isnan(v)) return mix(0x7ff8000000000000ULL);
  if (v == 0) v = 0;  // -0.0 equals 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return mix(bits);
}

// The hash of a scalar, worked out when asked: scalars are most of a
// document's nodes and rarely hashed (only as mapping keys).
std::uint64_t scalar_hash(const Node& n) {
  using Kind = Node::Kind;
  const Kind kind = n.kind();
  std::uint64_t h = mix(static_cast<std::uint64_t>(kind) + 1);
  switch (kind) {
    case Kind::Bool: return combine(h, n.as_bool());
    case Kind::Int: return combine(h, static_cast<std::uint64_t>(n.as_int()));
    case Kind::UInt: return combine(h, n.as_uint());
    case Kind::Float: return combine(h, float_hash(n.as_float()));
    case Kind::String: return combine(h, std::hash<std::string_view>{}(n.as_string()));
    default: return h;
  }
}

template <class Header>
Header* allocate(std::size_t extra) {
  void* raw = std::malloc(sizeof(Header) + extra);
  if (!raw) throw std::bad_alloc();
  return new (raw) Header();
}

// Needs count set and the children in place, since it adds up their own finished facts. For [1,
// [2, 3]] the inner list has size 3 and height 1, the outer one size 1 + 1 + 3 = 5 and height 2.
void finish_facts(CollectionData& d, Node::Kind kind) {
  using Kind = Node::Kind;
  d.size = 1;
  d.height = 0;
  switch (kind) {
    case Kind::Seq:
      for (std::uint32_t i = 0; i < d.count; ++i) {
        const Node& item = d.items()[i];
        d.size = saturating_add(d.size, item.expanded_size());
        d.height = std::max(d.height, item.height());
      }
      d.height += 1;
      break;
    case Kind::Map: {
      for (std::uint32_t i = 0; i < d.count; ++i) {
        const NodeEntry& e = d.entries()[i];
        d.size = saturating_add(d.size, saturating_add(e.key.expanded_size(), e.value.expanded_size()));
        d.height = std::max({d.height, e.key.height(), e.value.height()});
      }
      d.height += 1;
      break;
    }
    case Kind::Tagged: {
      const Node& inner = d.items()[0];
      d.size = saturating_add(d.size, inner.expanded_size());
      // A tag adds to the size but not to the height, as first_too_deep() passes through tags
      // without using up a level.
      d.height = inner.height();
      break;
    }
    default: break;
  }
}

// The structural hash of a collection, worked out when first asked and
// kept: most collections of a document or of a converted entry are never
// hashed (mapping keys are, and trees compared for equality), so building
// one does not pay for it. Threads that ask at once store the same value.
std::uint64_t collection_hash(const CollectionData& d, Node::Kind kind) {
  if (const std::uint64_t known = d.hash.load(std::memory_order_relaxed); known != 0) return known;
  using Kind = Node::Kind;
  std::uint64_t h = mix(static_cast<std::uint64_t>(kind) + 1);
  switch (kind) {
    case Kind::Seq:
      for (std::uint32_t i = 0; i < d.count; ++i) h = combine(h, d.items()[i].hash());
      break;
    case Kind::Map: {
      // Order-insensitive, as mapping equality is.
      std::uint64_t x = 0;
      for (std::uint32_t i = 0; i < d.count; ++i) {
        const NodeEntry& e = d.entries()[i];
        // Key and value are combined in order before the XOR, so {a: b} and {b: a} differ while
        // the order of the entries does not count.
        x ^= combine(mix(e.key.hash()), e.value.hash());
      }
      h = combine(h, x);
      break;
    }
    case Kind::Tagged: h = combine(combine(h, std::hash<std::string_view>{}(tag_of(&d))), d.items()[0].hash()); break;
    default: break;
  }
  if (h == 0) h = 1;  // 0 marks a hash not worked out yet
  d.hash.store(h, std::memory_order_relaxed);
  return h;
}

// Frees a block whose last reference is gone. The caller passes the kind because the block does
// not record it. Ending a child drops its reference and may lead back here.
void destroy(const Node::Data* d, Node::Kind kind) {
  using Kind = Node::Kind;
  if (is_collection(kind)) {
    const auto* c = coll(d);
    if (kind == Kind::Map) {
      for (std::uint32_t i = 0; i < c->count; ++i) c->entries()[i].~NodeEntry();
    } else {
      for (std::uint32_t i = 0; i < c->count; ++i) c->items()[i].~Node();
    }
  }
  if (kind == Kind::String && text(d)->slab_offset != 0) {
    const std::uint32_t offset = text(d)->slab_offset;
    d->~Data();
    release(reinterpret_cast<Slab*>(reinterpret_cast<char*>(const_cast<Node::Data*>(d)) - offset));
    return;
  }
  d->~Data();
  std::free(const_cast<Node::Data*>(d));
}

// Equal sizes and a match in b for each entry of a decide it, which counts on keys being unique
// within a mapping. The search is quadratic, but operator== compares hashes first, so unequal
// mappings rarely get here.
bool maps_equal(std::span<const NodeEntry> a, std::span<const NodeEntry> b) {
  if (a.size() != b.size()) return false;
  for (const NodeEntry& x : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const NodeEntry& y) { return x.key == y.key; });
    if (it == b.end() || !(x.value == it->value)) return false;
  }
  return true;
}

// The shortest round-trip digits of a finite, non-zero-or-zero |v|, and the
// decimal exponent of the first digit: |v| = 0.d1d2... x 10^(point).
struct Digits {
  std::string digits;
  int point = 0;  // digits[0..point) before the decimal point
};

// For 1.5 the text 1.5e+00 gives the digits 15 and point 1; for 0.001 the text 1e-03 gives 1 and
// -2. The sign is dropped, so callers add it.
Digits shortest_digits(double v) {
  const std::string text = base::shortest_scientific(std::fabs(v));
  std::string_view sci(text);  // d.ddde+XX
  const auto e = sci.find('e');
  Digits d;
  for (char c : sci.substr(0, e))
    if (c != '.') d.digits += c;
  int exp = 0;
  // from_chars accepts a minus but no plus, so the plus is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  d.point = exp + 1;
  return d;
}

}  // namespace

// The rep takes the top 4 bits and the column the other 28. A larger column is capped at the mask
// so that it cannot spill into the rep.
Node::Node(std::uint32_t rep, Mark mark) noexcept
    : line_(mark.line), tag_column_((rep << 28) | std::min(mark.column, kColumnMask)) {
  payload_.u = 0;
}

// Asks for the rep, not the kind: an inline text is a String too but has no block to count.
bool Node::shared() const {
  const std::uint32_t r = rep();
  return r == static_cast<std::uint32_t>(Kind::String) || is_collection(static_cast<Kind>(r));
}

Node::Node(const Node& other) noexcept : line_(other.line_), tag_column_(other.tag_column_), payload_(other.payload_) {
  if (shared()) payload_.data->refs.fetch_add(1, std::memory_order_relaxed);
}

Node& Node::operator=(const Node& other) noexcept {
  if (this != &other) {
    // The copy holds its own reference before the old value goes, so assigning a node from inside
    // this one's subtree works.
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    // The old value is released at the end of the block, after other has been read, since other
    // may lie inside it.
    Node gone(std::move(*this));
    line_ = other.line_;
    tag_column_ = other.tag_column_;
    payload_ = other.payload_;
    // Only the rep bits are cleared: the reference now belongs to this node, and other's
    // destructor must not drop it too.
    other.tag_column_ &= kColumnMask;
  }
  return *this;
}

Node::~Node() {
  if (shared() && payload_.data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    destroy(payload_.data, static_cast<Kind>(rep()));
}

Node Node::null(Mark mark) { return Node(static_cast<std::uint32_t>(Kind::Null), mark); }

Node Node::boolean(bool value, Mark mark) {
  Node n(static_cast<std::uint32_t>(Kind::Bool), mark);
  n.payload_.boolean = value;
  return n;
}

// Non-negative values become UInt, so 5 has one form whichever maker is used. as_int() of that
// node is therefore 0, and as_uint() gives the 5.
Node Node::integer(std::int64_t value, Mark mark) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value), mark);
  Node n(static_cast<std::uint32_t>(Kind::Int), mark);
  n.payload_.int_value = value;
  return n;
}

Node Node::unsigned_integer(std::uint64_t value, Mark mark) {
  Node n(static_cast<std::uint32_t>(Kind::UInt), mark);
  n.payload_.u = value;
  return n;
}

Node Node::floating(double value, Mark mark) {
  Node n(static_cast<std::uint32_t>(Kind::Float), mark);
  n.payload_.float_value = value;
  return n;
}

// Texts of up to 7 bytes live in the node: abc takes bytes 0 to 2 and byte 7 holds 3. Longer ones
// go to the current slab if a scope is open and the size allows, else to malloc.
Node Node::string(std::string_view value, Mark mark) {
  if (value.size() <= kMaxInline) {
    Node n(kInlineString, mark);
    if (!value.empty()) std::memcpy(n.payload_.chars, value.data(), value.size());
    n.payload_.chars[7] = static_cast<unsigned char>(value.size());
    return n;
  }
  // A count of 32 bits holds its size.
  if (std::uint64_t{value.size()} > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  StringData* d = slab_text(value.size());
  if (!d) d = allocate<StringData>(value.size());
  d->count = static_cast<std::uint32_t>(value.size());
  std::memcpy(const_cast<char*>(d->chars()), value.data(), value.size());
  Node n(static_cast<std::uint32_t>(Kind::String), mark);
  n.payload_.data = d;
  return n;
}

Node Node::sequence(std::vector<Node> items, Mark mark) {
  CollectionBuilder b(Kind::Seq);
  b.reserve(items.size());
  for (Node& item : items) b.push(std::move(item));
  return b.finish(mark);
}

Node Node::mapping(std::vector<Entry> entries, Mark mark) {
  CollectionBuilder b(Kind::Map);
  b.reserve(entries.size());
  for (Entry& e : entries) b.push(std::move(e.key), std::move(e.value));
  return b.finish(mark);
}

Node Node::tagged(std::string_view tag, Node value, Mark mark) {
  if (std::uint64_t{tag.size()} > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  // One block holds the header, the inner value and then the tag. count is 1, so destroy() ends
  // the value like a one-item sequence.
  auto* d = allocate<CollectionData>(sizeof(Node) + tag.size());
  d->count = 1;
  d->tag_size = static_cast<std::uint32_t>(tag.size());
  new (d->items()) Node(std::move(value));
  if (!tag.empty()) std::memcpy(reinterpret_cast<char*>(d->items() + 1), tag.data(), tag.size());
  finish_facts(*d, Kind::Tagged);
  Node n(static_cast<std::uint32_t>(Kind::Tagged), mark);
  n.payload_.data = d;
  return n;
}

// The mark sits in the handle, not in the shared block, so the copy gets a new position while both
// share the same subtree.
Node Node::with_mark(Mark mark) const {
  Node n(*this);
  n.line_ = mark.line;
  n.tag_column_ = (tag_column_ & ~kColumnMask) | std::min(mark.column, kColumnMask);
  return n;
}

bool Node::is_scalar() const { return !is_collection(kind()); }

bool Node::as_bool() const { return rep() == static_cast<std::uint32_t>(Kind::Bool) && payload_.boolean; }
std::int64_t Node::as_int() const { return kind() == Kind::Int ? payload_.int_value : 0; }
std::uint64_t Node::as_uint() const { return kind() == Kind::UInt ? payload_.u : 0; }
double Node::as_float() const { return kind() == Kind::Float ? payload_.float_value : 0; }
// The view of a short text points into this Node itself and must not outlive this very object; a
// long one points into the shared block.
std::string_view Node::as_string() const {
  const std::uint32_t r = rep();
  if (r == kInlineString) return {reinterpret_cast<const char*>(payload_.chars), payload_.chars[7]};
  if (r == static_cast<std::uint32_t>(Kind::String)) return {text(payload_.data)->chars(), payload_.data->count};
  return {};
}
std::span<const Node> Node::items() const {
  return kind() == Kind::Seq ? std::span<const Node>(coll(payload_.data)->items(), payload_.data->count)
                             : std::span<const Node>();
}
std::span<const NodeEntry> Node::entries() const {
  return kind() == Kind::Map ? std::span<const NodeEntry>(coll(payload_.data)->entries(), payload_.data->count)
                             : std::span<const NodeEntry>();
}
std::string_view Node::tag() const { return kind() == Kind::Tagged ? tag_of(coll(payload_.data)) : std::string_view(); }
const Node& Node::tagged_value() const { return kind() == Kind::Tagged ? coll(payload_.data)->items()[0] : kNullNode; }

// Gives the first entry with this text key. Null means absent or not a mapping, while a key with a
// null value gives a pointer to a Null node.
const Node* Node::find(std::string_view key) const {
  for (const NodeEntry& e : entries())
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  return nullptr;
}

std::uint64_t Node::expanded_size() const { return is_collection(kind()) ? coll(payload_.data)->size : 1; }
std::uint32_t Node::height() const { return is_collection(kind()) ? coll(payload_.data)->height : 0; }
std::size_t Node::hash() const {
  const Kind k = kind();
  return static_cast<std::size_t>(is_collection(k) ? collection_hash(*coll(payload_.data), k) : scalar_hash(*this));
}

// Marks are not compared. A common block settles it at once; otherwise collections compare hashes
// first, which also caches them, and only equal hashes lead to the deep comparison. Kinds must
// match, so 1 does not equal 1.0.
bool operator==(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  if (a.shared() && b.shared() && a.payload_.data == b.payload_.data) return true;
  if (!a.is_scalar() && a.hash() != b.hash()) return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return a.as_bool() == b.as_bool();
    case Node::Kind::Int: return a.as_int() == b.as_int();
    case Node::Kind::UInt: return a.as_uint() == b.as_uint();
    case Node::Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Node::Kind::String: return a.as_string() == b.as_string();
    case Node::Kind::Seq: return std::ranges::equal(a.items(), b.items());
    case Node::Kind::Map: return maps_equal(a.entries(), b.entries());
    case Node::Kind::Tagged: return a.tag() == b.tag() && a.tagged_value() == b.tagged_value();
  }
  return false;
}

// Scopes nest: the slab stays current until the outermost one ends. The depth belongs to the
// thread, so a scope must end on the thread that began it.
TextSlabScope::TextSlabScope() { ++t_slab.depth; }

TextSlabScope::~TextSlabScope() {
  SlabCursor& c = t_slab;
  if (--c.depth == 0 && c.slab) {
    release(c.slab);
    c.slab = nullptr;
  }
}

CollectionBuilder::CollectionBuilder(CollectionBuilder&& other) noexcept
    : kind_(other.kind_), data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

CollectionBuilder& CollectionBuilder::operator=(CollectionBuilder&& other) noexcept {
  if (this != &other) {
    CollectionBuilder gone(std::move(*this));
    kind_ = other.kind_;
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

// Finds a block only when finish() was not reached, such as after an exception. While building,
// the count lives in size_, and destroy() reads it from the header, so it is written there first.
CollectionBuilder::~CollectionBuilder() {
  if (!data_) return;
  auto* d = static_cast<CollectionData*>(data_);
  d->count = size_;
  destroy(d, kind_);
}

namespace {
std::size_t child_size(Node::Kind kind) { return kind == Node::Kind::Map ? sizeof(NodeEntry) : sizeof(Node); }
}  // namespace

void CollectionBuilder::grow_to(std::size_t want) {
  const std::size_t limit = (std::numeric_limits<std::uint32_t>::max() - sizeof(CollectionData)) / child_size(kind_);
  if (want > limit) throw std::bad_alloc();
  // With no block yet realloc acts as malloc, and only then is a header built; later it moves
  // along with the children. On failure the old block is untouched and data_ still owns it.
  void* grown = std::realloc(data_, sizeof(CollectionData) + want * child_size(kind_));
  if (!grown) throw std::bad_alloc();
  if (!data_) new (grown) CollectionData();
  data_ = static_cast<Node::Data*>(grown);
  capacity_ = static_cast<std::uint32_t>(want);
}

void CollectionBuilder::reserve(std::size_t children) {
  if (children > capacity_) grow_to(children);
}

// Room for one more child, the allocation doubled when full. realloc may
// move the children's bytes, which a Node allows (see Node::Data).
void* CollectionBuilder::reserve_one() {
  if (size_ == capacity_) {
    const std::size_t limit = (std::numeric_limits<std::uint32_t>::max() - sizeof(CollectionData)) / child_size(kind_);
    if (capacity_ >= limit) throw std::bad_alloc();
    // The capacity goes 4, 8, 16 and so on, and stops at the limit rather than passing it.
    grow_to(std::min<std::size_t>(limit, capacity_ ? std::size_t{capacity_} * 2 : 4));
  }
  // Counted in Nodes: the fourth entry of a mapping, with size_ at 3, starts 3 x 2 = 6 Nodes after
  // the first.
  return static_cast<CollectionData*>(data_)->items() + std::size_t{size_} * (child_size(kind_) / sizeof(Node));
}

// The item is taken by value, so it is complete before realloc may move the block, and a copy of
// an earlier child can be pushed.
void CollectionBuilder::push(Node item) {
  new (reserve_one()) Node(std::move(item));
  ++size_;
}

void CollectionBuilder::push(Node key, Node value) {
  new (reserve_one()) NodeEntry{std::move(key), std::move(value)};
  ++size_;
}

// The span ends with the next push or reserve, which may move the block.
std::span<const Node> CollectionBuilder::items() const {
  if (!data_ || kind_ == Node::Kind::Map) return {};
  return {static_cast<const CollectionData*>(data_)->items(), size_};
}

std::span<const NodeEntry> CollectionBuilder::entries() const {
  if (!data_ || kind_ != Node::Kind::Map) return {};
  return {static_cast<const CollectionData*>(data_)->entries(), size_};
}

// Hands the block to the new Node and leaves the builder empty, ready for another collection of
// the same kind. An empty collection still gets a block, of the header alone, since a collection
// Node is read through its block.
Node CollectionBuilder::finish(Mark mark) {
  void* block = data_;
  if (!block) {
    block = std::malloc(sizeof(CollectionData));
    if (!block) throw std::bad_alloc();
    new (block) CollectionData();
  } else if (size_ < capacity_) {
    // Given back what the doubling left unused; a failed shrink keeps all.
    if (void* fit = std::realloc(block, sizeof(CollectionData) + std::size_t{size_} * child_size(kind_))) block = fit;
  }
  auto* d = static_cast<CollectionData*>(block);
  d->count = size_;
  data_ = nullptr;
  size_ = capacity_ = 0;

  finish_facts(*d, kind_);
  Node n(static_cast<std::uint32_t>(kind_), mark);
  n.payload_.data = d;
  return n;
}

// Walks down to the first node, in item order, that lies beyond the allowed levels. The answer is
// meaningful when node.height() > levels: then each step finds a child higher than left - 1. With
// levels 1, [5, [6]] has height 2; the inner list has height 1 > 0 and is returned once left is 0.
// Within the limit the result is the starting node without its tags.
const Node& first_too_deep(const Node& node, std::uint32_t levels) {
  const Node* n = &node;
  std::uint32_t left = levels;  // levels still allowed at *n
  for (;;) {
    if (n->kind() == Node::Kind::Tagged) {
      n = &n->tagged_value();
      continue;
    }
    if (left == 0 || n->height() == 0) return *n;
    const Node* next = nullptr;
    auto reaches = [&](const Node& c) { return c.height() > left - 1; };
    for (const Node& item : n->items()) {
      if (reaches(item)) {
        next = &item;
        break;
      }
    }
    for (const NodeEntry& e : n->entries()) {
      if (next) break;
      if (reaches(e.key)) next = &e.key;
      else if (reaches(e.value)) next = &e.value;
    }
    if (!next) return *n;
    n = next;
    --left;
  }
}

std::string yaml_float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  const Digits d = shortest_digits(v);
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;  // value = 0.digits x 10^kk
  const int k = kk - n;    // value = digits x 10^k
  std::string out = std::signbit(v) ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, kk);
    out += '.';
    out += d.digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Unlike yaml_float_text() it has no exponent form: 1e21 becomes a 1, 21 zeros and .0, and 1e-7
// becomes 0.0000001.
std::string float_display_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(v);
  const int n = static_cast<int>(d.digits.size());
  std::string out = std::signbit(v) ? "-" : "";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, d.point);
    out += '.';
    out += d.digits.substr(d.point);
  }
  return out;
}

// Collections have no single text and give an empty one, so callers sort them out by kind first.
std::string scalar_text(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.as_bool() ? "true" : "false";
    case Node::Kind::Int: return std::to_string(node.as_int());
    case Node::Kind::UInt: return std::to_string(node.as_uint());
    case Node::Kind::Float: return yaml_float_text(node.as_float());
    case Node::Kind::String: return std::string(node.as_string());
    default: return {};
  }
}

// Recurses through the tree: {1: [true, null]} gives Mapping {1: Sequence [Bool(true), Null]}.
// Number, boolean and text keys stand bare, without the kind that values carry.
std::string debug_text(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null: return "Null";
    case Node::Kind::Bool: return node.as_bool() ? "Bool(true)" : "Bool(false)";
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return "Number(" + scalar_text(node) + ")";
    case Node::Kind::String: return "String(" + base::debug_quote(node.as_string()) + ")";
    case Node::Kind::Seq: {
      std::string out = "Sequence [";
      bool first = true;
      for (const Node& item : node.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(item);
      }
      return out + "]";
    }
    case Node::Kind::Map: {
      std::string out = "Mapping {";
      bool first = true;
      for (const NodeEntry& e : node.entries()) {
        if (!first) out += ", ";
        first = false;
        switch (e.key.kind()) {
          case Node::Kind::Bool:
          case Node::Kind::Int:
          case Node::Kind::UInt:
          case Node::Kind::Float: out += scalar_text(e.key); break;
          case Node::Kind::String: out += base::debug_quote(e.key.as_string()); break;
          default: out += debug_text(e.key);
        }
        out += ": ";
        out += debug_text(e.value);
      }
      return out + "}";
    }
    case Node::Kind::Tagged:
      return "TaggedValue { tag: " + std::string(node.tag()) + ", value: " + debug_text(node.tagged_value()) + " }";
  }
  return {};
}

// The reference points into node's own tree and must not outlive it.
const Node& untagged(const Node& node) {
  const Node* n = &node;
  while (n->kind() == Node::Kind::Tagged) n = &n->tagged_value();
  return *n;
}

}  // namespace vexa::config
