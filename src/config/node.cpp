#include "config/node.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace vexa::config {

struct Node::Data {
  Kind kind = Kind::Null;
  Mark mark;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;          // String: the text; Tagged: the tag
  std::vector<Node> items;   // Seq: the items; Tagged: the one inner value
  std::vector<Entry> entries;
  std::uint64_t size = 1;
  std::uint32_t height = 0;
  std::size_t hash = 0;
};

namespace {

const std::string kEmptyString;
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

void finish(Node::Data& d) {
  using Kind = Node::Kind;
  std::uint64_t h = mix(static_cast<std::uint64_t>(d.kind) + 1);
  switch (d.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      h = combine(h, d.boolean);
      break;
    case Kind::Int:
      h = combine(h, static_cast<std::uint64_t>(d.int_value));
      break;
    case Kind::UInt:
      h = combine(h, d.uint_value);
      break;
    case Kind::Float:
      h = combine(h, float_hash(d.float_value));
      break;
    case Kind::String:
      h = combine(h, std::hash<std::string>{}(d.text));
      break;
    case Kind::Seq:
      for (const Node& item : d.items) {
        h = combine(h, item.hash());
        d.size = saturating_add(d.size, item.expanded_size());
        d.height = std::max(d.height, item.height());
      }
      d.height += 1;
      break;
    case Kind::Map: {
      // Order-insensitive, as mapping equality is.
      std::uint64_t x = 0;
      for (const NodeEntry& e : d.entries) {
        x ^= combine(mix(e.key.hash()), e.value.hash());
        d.size = saturating_add(d.size, saturating_add(e.key.expanded_size(), e.value.expanded_size()));
        d.height = std::max({d.height, e.key.height(), e.value.height()});
      }
      h = combine(h, x);
      d.height += 1;
      break;
    }
    case Kind::Tagged: {
      const Node& inner = d.items.front();
      h = combine(combine(h, std::hash<std::string>{}(d.text)), inner.hash());
      d.size = saturating_add(d.size, inner.expanded_size());
      d.height = inner.height();
      break;
    }
  }
  d.hash = static_cast<std::size_t>(h);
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

Node::Node() = default;

Node Node::make(Data data) {
  finish(data);
  return Node(std::make_shared<const Data>(std::move(data)));
}

namespace {

Node::Data blank(Node::Kind kind, Mark mark) {
  Node::Data d;
  d.kind = kind;
  d.mark = mark;
  return d;
}

}  // namespace

Node Node::null(Mark mark) { return make(blank(Kind::Null, mark)); }

Node Node::boolean(bool value, Mark mark) {
  Data d = blank(Kind::Bool, mark);
  d.boolean = value;
  return make(std::move(d));
}

Node Node::integer(std::int64_t value, Mark mark) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value), mark);
  Data d = blank(Kind::Int, mark);
  d.int_value = value;
  return make(std::move(d));
}

Node Node::unsigned_integer(std::uint64_t value, Mark mark) {
  Data d = blank(Kind::UInt, mark);
  d.uint_value = value;
  return make(std::move(d));
}

Node Node::floating(double value, Mark mark) {
  Data d = blank(Kind::Float, mark);
  d.float_value = value;
  return make(std::move(d));
}

Node Node::string(std::string value, Mark mark) {
  Data d = blank(Kind::String, mark);
  d.text = std::move(value);
  return make(std::move(d));
}

Node Node::sequence(std::vector<Node> items, Mark mark) {
  Data d = blank(Kind::Seq, mark);
  d.items = std::move(items);
  return make(std::move(d));
}

Node Node::mapping(std::vector<Entry> entries, Mark mark) {
  Data d = blank(Kind::Map, mark);
  d.entries = std::move(entries);
  return make(std::move(d));
}

Node Node::tagged(std::string tag, Node value, Mark mark) {
  Data d = blank(Kind::Tagged, mark);
  d.text = std::move(tag);
  d.items.push_back(std::move(value));
  return make(std::move(d));
}

Node Node::with_mark(Mark mark) const {
  Data d = data_ ? *data_ : Data{};
  d.mark = mark;
  return Node(std::make_shared<const Data>(std::move(d)));
}

Node::Kind Node::kind() const { return data_ ? data_->kind : Kind::Null; }
Mark Node::mark() const { return data_ ? data_->mark : Mark{}; }

bool Node::is_scalar() const {
  switch (kind()) {
    case Kind::Seq:
    case Kind::Map:
    case Kind::Tagged:
      return false;
    default:
      return true;
  }
}

bool Node::as_bool() const { return kind() == Kind::Bool && data_->boolean; }
std::int64_t Node::as_int() const { return kind() == Kind::Int ? data_->int_value : 0; }
std::uint64_t Node::as_uint() const { return kind() == Kind::UInt ? data_->uint_value : 0; }
double Node::as_float() const { return kind() == Kind::Float ? data_->float_value : 0; }
const std::string& Node::as_string() const { return kind() == Kind::String ? data_->text : kEmptyString; }
std::span<const Node> Node::items() const {
  return kind() == Kind::Seq ? std::span<const Node>(data_->items) : std::span<const Node>();
}
std::span<const NodeEntry> Node::entries() const {
  return kind() == Kind::Map ? std::span<const NodeEntry>(data_->entries) : std::span<const NodeEntry>();
}
const std::string& Node::tag() const { return kind() == Kind::Tagged ? data_->text : kEmptyString; }
const Node& Node::tagged_value() const { return kind() == Kind::Tagged ? data_->items.front() : kNullNode; }

const Node* Node::find(std::string_view key) const {
  for (const NodeEntry& e : entries())
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  return nullptr;
}

std::uint64_t Node::expanded_size() const { return data_ ? data_->size : 1; }
std::uint32_t Node::height() const { return data_ ? data_->height : 0; }
std::size_t Node::hash() const {
  // A default node is null; its hash is the one finish() gives a null.
  return data_ ? data_->hash : static_cast<std::size_t>(mix(static_cast<std::uint64_t>(Kind::Null) + 1));
}

bool operator==(const Node& a, const Node& b) {
  if (a.data_ == b.data_) return true;
  if (a.kind() != b.kind() || a.hash() != b.hash()) return false;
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
    case Node::Kind::String: return node.as_string();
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
      return "TaggedValue { tag: " + node.tag() + ", value: " + debug_text(node.tagged_value()) + " }";
  }
  return {};
}

}  // namespace vexa::config
