// Fuzz target of the option-record reader: any YAML text, each of its
// values taken as a proxy entry, must give a record or one message, never a
// crash, a hang or unbounded memory. Besides, on every input:
//   - normalising is idempotent and leaves, outside tags, no key to rewrite
//     and no text key twice in a mapping;
//   - every float the text holds reads back from its weak text;
//   - the width-checked unsigned parse agrees with the plain one.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "outbound/options/basic_option.hpp"

namespace fuzz {

// Entry holds this as an optional, so a mapping under `block` takes the reader through a second
// field table, nested in the first.
struct Block {
  std::string path;
  bool enabled = false;
  std::optional<std::uint16_t> port;
};

// The members cover different target types: text, unsigned and signed integers of several widths,
// flags, lists, an optional list, a nested record and the shared BasicOption. A member is reached
// by the reader only through a row in the field table of Decode<Entry>, so a new one needs a row
// there too.
struct Entry {
  std::string name;
  std::uint16_t port = 0;
  std::uint64_t window = 0;
  std::int32_t padding = 0;
  std::int64_t interval = 0;
  bool udp = false;
  std::vector<std::string> alpn;
  std::optional<std::vector<std::string>> hosts;
  std::optional<Block> block;
  bool strict_tls = false;
  std::vector<std::uint8_t> reserved;
  bool http_opts = false;
  vexa::outbound::options::BasicOption basic;
};

}  // namespace fuzz

namespace vexa::config {

// This has to stand before the specialisation for Entry: an explicit specialisation declared after
// something has already instantiated Decode<fuzz::Block> is ill-formed.
template <>
struct Decode<fuzz::Block> {
  static Decoded<fuzz::Block> read(const Node& n, const DecodeContext& c) {
    using B = fuzz::Block;
    // Built on the first call and reused for every later input, so the table must not depend on
    // `n` or `c`.
    static const OptionFields<B> fields =
        OptionFields<B>("Block").field("path", &B::path).strict("enabled", &B::enabled).strict("port", &B::port);
    return fields.read(n, c);
  }
};

template <>
struct Decode<fuzz::Entry> {
  static Decoded<fuzz::Entry> read(const Node& n, const DecodeContext& c) {
    using R = fuzz::Entry;
    // required() and alias() take no member pointer, so their place in the chain matters: each
    // belongs to the field row just above it.
    static const OptionFields<R> fields = OptionFields<R>("Entry")
                                              .field("name", &R::name)
                                              .required()
                                              .field("port", &R::port)
                                              .field("window", &R::window)
                                              .alias("recv-window")
                                              .field("padding", &R::padding)
                                              .field("interval", &R::interval)
                                              .field("udp", &R::udp)
                                              .field("alpn", &R::alpn)
                                              .field("hosts", &R::hosts)
                                              .field("block", &R::block)
                                              .strict("tls", &R::strict_tls)
                                              .strict("reserved", &R::reserved)
                                              .presence("http-opts", &R::http_opts)
                                              .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
    return fields.read(n, c);
  }
};

}  // namespace vexa::config

namespace {

using vexa::config::Node;
namespace weak = vexa::config::weak;

// abort() is what makes the fuzzer keep the input as a crash. `%s` stops at the first NUL byte, so
// a detail that holds one is printed cut short.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Kinds are compared beside operator== at every level, so a value that changed kind counts as a
// difference even if == lets it pass. Indexing `b` with the sizes of `a` relies on that first line
// having ruled out different child counts.
bool same_tree(const Node& a, const Node& b) {
  if (!(a == b) || a.kind() != b.kind()) return false;
  for (std::size_t i = 0; i < a.items().size(); ++i)
    if (!same_tree(a.items()[i], b.items()[i])) return false;
  for (std::size_t i = 0; i < a.entries().size(); ++i)
    if (!same_tree(a.entries()[i].key, b.entries()[i].key) || !same_tree(a.entries()[i].value, b.entries()[i].value))
      return false;
  return true;
}

// The set is made anew for each mapping, so the same key may occur in a parent and its child. Its
// views point into the tree, which must outlive the call. Keys that are not strings are skipped.
bool normal_keys(const Node& n) {
  for (const Node& item : n.items())
    if (!normal_keys(item)) return false;
  std::set<std::string_view> keys;
  for (const auto& e : n.entries()) {
    if (e.key.is_string()) {
      // For example `recv_window` fails at the underscore and `Port` at its capital, while
      // `recv-window` passes.
      for (const char c : e.key.as_string())
        if (c == '_' || (c >= 'A' && c <= 'Z')) return false;
      if (!keys.insert(e.key.as_string()).second) return false;
    }
    if (!normal_keys(e.value)) return false;
  }
  return true;  // a tagged value's inside is not normalised
}

// Reading the fields, not the text made from them, is the point: check_entry drops the string, but
// a bad record is touched here, where a sanitizer can see it.
std::string outcome(const vexa::config::Decoded<fuzz::Entry>& r) {
  if (!r) return "error: " + r.error().reason();
  return r->name + "|" + std::to_string(r->port) + "|" + std::to_string(r->basic.routing_mark) + "|" +
         (r->block ? r->block->path : "-");
}

// Unlike normal_keys, this walk also goes into mapping keys and tagged values.
void check_scalars(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Float: {
      const double v = n.as_float();
      const std::string text = weak::format_float(v);
      // NaN never equals itself, so without the isfinite test every NaN would be reported;
      // infinities are left out with it.
      if (std::isfinite(v) && std::strtod(text.c_str(), nullptr) != v) fail("float text does not read back", text);
      break;
    }
    case Node::Kind::String: {
      const std::string_view text = n.as_string();
      const auto plain = weak::parse_uint(text);
      const auto wide = weak::parse_uint(text, 64);
      // The check runs one way: a text the 64-bit parse takes must give the same number in the
      // plain parse, but the plain parse may take a text the other refuses.
      if (wide && (!plain || *plain != *wide)) fail("width-checked parse disagrees", std::string(text));
      (void)weak::parse_int(text, 32);
      break;
    }
    case Node::Kind::Tagged: check_scalars(n.tagged_value()); break;
    default: break;
  }
  for (const Node& item : n.items()) check_scalars(item);
  for (const auto& e : n.entries()) {
    check_scalars(e.key);
    check_scalars(e.value);
  }
}

void check_entry(const Node& entry) {
  const vexa::config::DecodeContext ctx;
  (void)outcome(vexa::config::decode_option<fuzz::Entry>(entry, ctx));
  auto once = vexa::config::normalize_option_keys(entry, ctx);
  // Refusing to normalise is a valid result; the properties below hold only for a tree that was
  // produced.
  if (!once) return;
  if (!normal_keys(*once)) fail("a key left to rewrite or met twice", vexa::config::debug_text(*once));
  auto twice = vexa::config::normalize_option_keys(*once, ctx);
  // The second pass must succeed as well as change nothing, since its input is already the output
  // of the first.
  if (!twice || !same_tree(*once, *twice)) fail("normalising twice changes the tree", vexa::config::debug_text(*once));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vexa::config::load_yaml(text);
  if (!tree) return 0;
  auto merged = vexa::config::apply_merge_keys(*tree);
  if (!merged) return 0;
  check_scalars(*merged);
  // The document itself, and each element or value one level down, as the
  // proxies of a list or of a `proxies:` key would come.
  check_entry(*merged);
  for (const Node& item : merged->items()) check_entry(item);
  // For `proxies: [a, b]` the root, the list, `a` and `b` are each tried, four calls in all.
  // Mapping keys are not tried as entries.
  for (const auto& e : merged->entries()) {
    check_entry(e.value);
    for (const Node& item : e.value.items()) check_entry(item);
  }
  return 0;
}
