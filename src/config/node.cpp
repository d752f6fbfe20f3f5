#include "config/node.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace vexa::config {

// Every node starts with this header; what follows it depends on the kind:
//   Bool, Int, UInt, Float  one 8-byte value
//   String                  the byte count, then the bytes
//   Seq, Map, Tagged        the collection facts (hash, expanded size,
//                           height, count), then the children (items,
//                           entries, or the one inner value followed by the
//                           tag's byte count and bytes)
// and the whole lives in one allocation.
struct Node::Data {
  mutable std::atomic<std::uint32_t> refs{1};
  Kind kind = Kind::Null;
  Mark mark;
};

namespace {

struct ScalarData : Node::Data {
  union {
    bool boolean;
    std::int64_t int_value;
    std::uint64_t uint_value;
    double float_value;
  };
};

struct StringData : Node::Data {
  std::uint32_t size = 0;
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};

struct CollectionData : Node::Data {
  std::size_t hash = 0;
  std::uint64_t size = 1;
  std::uint32_t height = 0;
  std::uint32_t count = 0;  // items, entries, or 1 for a tagged value
  const Node* items() const { return reinterpret_cast<const Node*>(this + 1); }
  const NodeEntry* entries() const { return reinterpret_cast<const NodeEntry*>(this + 1); }
};

static_assert(alignof(CollectionData) >= alignof(Node) && sizeof(CollectionData) % alignof(Node) == 0);
static_assert(sizeof(StringData) % alignof(char) == 0);

std::string_view tag_of(const CollectionData* d) {
  const auto* size_at = reinterpret_cast<const unsigned char*>(d->items() + 1);
  std::uint32_t size;
  std::memcpy(&size, size_at, sizeof size);
  return {reinterpret_cast<const char*>(size_at + sizeof size), size};
}

const ScalarData* scalar(const Node::Data* d) { return static_cast<const ScalarData*>(d); }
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

std::uint64_t combine(std::uint64_t seed, std::uint64_t v) { return mix(seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6))); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t float_hash(double v) {
  if (std::isnan(v)) return mix(0x7ff8000000000000ULL);
  if (v == 0) v = 0;  // -0.0 equals 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return mix(bits);
}

// The hash of a scalar, worked out when asked: scalars are most of a
// document's nodes and rarely hashed (only as mapping keys).
std::uint64_t scalar_hash(const Node::Data* d) {
  using Kind = Node::Kind;
  const Kind kind = d ? d->kind : Kind::Null;
  std::uint64_t h = mix(static_cast<std::uint64_t>(kind) + 1);
  switch (kind) {
    case Kind::Bool: return combine(h, scalar(d)->boolean);
    case Kind::Int: return combine(h, static_cast<std::uint64_t>(scalar(d)->int_value));
    case Kind::UInt: return combine(h, scalar(d)->uint_value);
    case Kind::Float: return combine(h, float_hash(scalar(d)->float_value));
    case Kind::String:
      return combine(h, std::hash<std::string_view>{}(std::string_view(text(d)->chars(), text(d)->size)));
    default: return h;
  }
}

// Room for the header `Header` followed by `extra` bytes.
template <class Header>
Header* allocate(std::size_t extra, Node::Kind kind, Mark mark) {
  void* raw = ::operator new(sizeof(Header) + extra);
  auto* d = new (raw) Header();
  d->kind = kind;
  d->mark = mark;
  return d;
}

Node::Data* make_scalar(Node::Kind kind, Mark mark) { return allocate<ScalarData>(0, kind, mark); }

// A collection of `count` children of type T, moved in from `children`.
template <class T>
CollectionData* make_collection(Node::Kind kind, Mark mark, std::vector<T>& children, std::size_t tail = 0) {
  auto* d = allocate<CollectionData>(sizeof(T) * children.size() + tail, kind, mark);
  d->count = static_cast<std::uint32_t>(children.size());
  T* out = reinterpret_cast<T*>(d + 1);
  for (std::size_t i = 0; i < children.size(); ++i) new (out + i) T(std::move(children[i]));
  return d;
}

void finish(CollectionData& d) {
  using Kind = Node::Kind;
  std::uint64_t h = mix(static_cast<std::uint64_t>(d.kind) + 1);
  switch (d.kind) {
    case Kind::Seq:
      for (std::uint32_t i = 0; i < d.count; ++i) {
        const Node& item = d.items()[i];
        h = combine(h, item.hash());
        d.size = saturating_add(d.size, item.expanded_size());
        d.height = std::max(d.height, item.height());
      }
      d.height += 1;
      break;
    case Kind::Map: {
      // Order-insensitive, as mapping equality is.
      std::uint64_t x = 0;
      for (std::uint32_t i = 0; i < d.count; ++i) {
        const NodeEntry& e = d.entries()[i];
        x ^= combine(mix(e.key.hash()), e.value.hash());
        d.size = saturating_add(d.size, saturating_add(e.key.expanded_size(), e.value.expanded_size()));
        d.height = std::max({d.height, e.key.height(), e.value.height()});
      }
      h = combine(h, x);
      d.height += 1;
      break;
    }
    case Kind::Tagged: {
      const Node& inner = d.items()[0];
      h = combine(combine(h, std::hash<std::string_view>{}(tag_of(&d))), inner.hash());
      d.size = saturating_add(d.size, inner.expanded_size());
      d.height = inner.height();
      break;
    }
    default: break;
  }
  d.hash = static_cast<std::size_t>(h);
}

void destroy(const Node::Data* d) {
  using Kind = Node::Kind;
  if (is_collection(d->kind)) {
    const auto* c = coll(d);
    if (d->kind == Kind::Map) {
      for (std::uint32_t i = 0; i < c->count; ++i) c->entries()[i].~NodeEntry();
    } else {
      for (std::uint32_t i = 0; i < c->count; ++i) c->items()[i].~Node();
    }
  }
  d->~Data();
  ::operator delete(const_cast<Node::Data*>(d));
}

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

Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // d.ddde+XX
  const auto e = sci.find('e');
  Digits d;
  for (char c : sci.substr(0, e))
    if (c != '.') d.digits += c;
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  d.point = exp + 1;
  return d;
}

}  // namespace

Node::Node(const Node& other) noexcept : data_(other.data_) {
  if (data_) data_->refs.fetch_add(1, std::memory_order_relaxed);
}

Node& Node::operator=(const Node& other) noexcept {
  if (this != &other) {
    Node copy(other);
    std::swap(data_, copy.data_);
  }
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    Node gone(std::move(*this));
    std::swap(data_, other.data_);
  }
  return *this;
}

Node::~Node() {
  if (data_ && data_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(data_);
}

Node Node::null(Mark mark) { return Node(allocate<Node::Data>(0, Kind::Null, mark)); }

Node Node::boolean(bool value, Mark mark) {
  auto* d = static_cast<ScalarData*>(make_scalar(Kind::Bool, mark));
  d->boolean = value;
  return Node(d);
}

Node Node::integer(std::int64_t value, Mark mark) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value), mark);
  auto* d = static_cast<ScalarData*>(make_scalar(Kind::Int, mark));
  d->int_value = value;
  return Node(d);
}

Node Node::unsigned_integer(std::uint64_t value, Mark mark) {
  auto* d = static_cast<ScalarData*>(make_scalar(Kind::UInt, mark));
  d->uint_value = value;
  return Node(d);
}

Node Node::floating(double value, Mark mark) {
  auto* d = static_cast<ScalarData*>(make_scalar(Kind::Float, mark));
  d->float_value = value;
  return Node(d);
}

Node Node::string(std::string_view value, Mark mark) {
  auto* d = allocate<StringData>(value.size(), Kind::String, mark);
  d->size = static_cast<std::uint32_t>(value.size());
  if (!value.empty()) std::memcpy(const_cast<char*>(d->chars()), value.data(), value.size());
  return Node(d);
}

Node Node::sequence(std::vector<Node> items, Mark mark) {
  CollectionData* d = make_collection(Kind::Seq, mark, items);
  finish(*d);
  return Node(d);
}

Node Node::mapping(std::vector<Entry> entries, Mark mark) {
  CollectionData* d = make_collection(Kind::Map, mark, entries);
  finish(*d);
  return Node(d);
}

Node Node::tagged(std::string_view tag, Node value, Mark mark) {
  std::vector<Node> inner;
  inner.push_back(std::move(value));
  const auto size = static_cast<std::uint32_t>(tag.size());
  CollectionData* d = make_collection(Kind::Tagged, mark, inner, sizeof size + tag.size());
  auto* size_at = reinterpret_cast<unsigned char*>(const_cast<Node*>(d->items()) + 1);
  std::memcpy(size_at, &size, sizeof size);
  if (!tag.empty()) std::memcpy(size_at + sizeof size, tag.data(), tag.size());
  finish(*d);
  return Node(d);
}

Node Node::with_mark(Mark mark) const {
  switch (kind()) {
    case Kind::Null: return null(mark);
    case Kind::Bool: return boolean(as_bool(), mark);
    case Kind::Int: return integer(as_int(), mark);
    case Kind::UInt: return unsigned_integer(as_uint(), mark);
    case Kind::Float: return floating(as_float(), mark);
    case Kind::String: return string(as_string(), mark);
    case Kind::Seq: return sequence(std::vector<Node>(items().begin(), items().end()), mark);
    case Kind::Map: return mapping(std::vector<Entry>(entries().begin(), entries().end()), mark);
    case Kind::Tagged: return tagged(tag(), tagged_value(), mark);
  }
  return Node();
}

Node::Kind Node::kind() const { return data_ ? data_->kind : Kind::Null; }
Mark Node::mark() const { return data_ ? data_->mark : Mark{}; }

bool Node::is_scalar() const { return !is_collection(kind()); }

bool Node::as_bool() const { return kind() == Kind::Bool && scalar(data_)->boolean; }
std::int64_t Node::as_int() const { return kind() == Kind::Int ? scalar(data_)->int_value : 0; }
std::uint64_t Node::as_uint() const { return kind() == Kind::UInt ? scalar(data_)->uint_value : 0; }
double Node::as_float() const { return kind() == Kind::Float ? scalar(data_)->float_value : 0; }
std::string_view Node::as_string() const {
  return kind() == Kind::String ? std::string_view(text(data_)->chars(), text(data_)->size) : std::string_view();
}
std::span<const Node> Node::items() const {
  return kind() == Kind::Seq ? std::span<const Node>(coll(data_)->items(), coll(data_)->count)
                             : std::span<const Node>();
}
std::span<const NodeEntry> Node::entries() const {
  return kind() == Kind::Map ? std::span<const NodeEntry>(coll(data_)->entries(), coll(data_)->count)
                             : std::span<const NodeEntry>();
}
std::string_view Node::tag() const { return kind() == Kind::Tagged ? tag_of(coll(data_)) : std::string_view(); }
const Node& Node::tagged_value() const { return kind() == Kind::Tagged ? coll(data_)->items()[0] : kNullNode; }

const Node* Node::find(std::string_view key) const {
  for (const NodeEntry& e : entries())
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  return nullptr;
}

std::uint64_t Node::expanded_size() const { return is_collection(kind()) ? coll(data_)->size : 1; }
std::uint32_t Node::height() const { return is_collection(kind()) ? coll(data_)->height : 0; }
std::size_t Node::hash() const {
  return is_collection(kind()) ? coll(data_)->hash : static_cast<std::size_t>(scalar_hash(data_));
}

bool operator==(const Node& a, const Node& b) {
  if (a.data_ == b.data_) return true;
  if (a.kind() != b.kind()) return false;
  if (!a.is_scalar() && a.hash() != b.hash()) return false;
  switch (a.kind()) {
    case Node::Kind::Null:
      return true;
    case Node::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Node::Kind::Int:
      return a.as_int() == b.as_int();
    case Node::Kind::UInt:
      return a.as_uint() == b.as_uint();
    case Node::Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Node::Kind::String:
      return a.as_string() == b.as_string();
    case Node::Kind::Seq:
      return std::ranges::equal(a.items(), b.items());
    case Node::Kind::Map:
      return maps_equal(a.entries(), b.entries());
    case Node::Kind::Tagged:
      return a.tag() == b.tag() && a.tagged_value() == b.tagged_value();
  }
  return false;
}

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
  const int kk = d.point;       // value = 0.digits x 10^kk
  const int k = kk - n;         // value = digits x 10^k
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

}  // namespace vexa::config
