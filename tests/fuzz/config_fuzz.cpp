// Fuzz target of the configuration reader: any text must give a RawConfig or
// an error, never a crash, a hang or unbounded memory. Among the seeds are
// cases of the YAML test suite (suite-*.yaml; "-bad" ones are malformed).
//
// It also checks the write-back that the typed reading works on: the written
// text must read back as the very tree (values and positions) that reemit
// returned: every value keeps its form through the writer.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "config/raw_config.hpp"
#include "config/yaml_document.hpp"

namespace {

using vexa::config::Node;

bool same_tree(const Node& a, const Node& b) {
  if (!(a == b) || !(a.mark() == b.mark())) return false;
  for (std::size_t i = 0; i < a.items().size(); ++i)
    if (!same_tree(a.items()[i], b.items()[i])) return false;
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    if (!same_tree(a.entries()[i].key, b.entries()[i].key)) return false;
    if (!same_tree(a.entries()[i].value, b.entries()[i].value)) return false;
  }
  if (a.kind() == Node::Kind::Tagged) return same_tree(a.tagged_value(), b.tagged_value());
  return true;
}

// A key the writer puts after "? " (a collection, or a text it cannot write
// on the key's line).
bool explicit_key(const Node& key) {
  const Node& k = key.kind() == Node::Kind::Tagged ? key.tagged_value() : key;
  if (!k.is_scalar()) return !k.items().empty() || !k.entries().empty();
  return k.is_string() && (k.as_string().size() > 100 || k.as_string().find_first_of("\n\r") != std::string_view::npos);
}

// libfyaml (0.7.12) misreads the value of an explicit key whose own text
// holds an explicit key with a value ("? ? a\n  : b\n: c" reads as two
// entries); the writer's block form of such trees does not read back.
bool nested_explicit_keys(const Node& n, bool in_key) {
  for (const Node& item : n.items())
    if (nested_explicit_keys(item, in_key)) return true;
  for (const auto& e : n.entries()) {
    const bool complex = explicit_key(e.key);
    if (in_key && complex) return true;
    if (nested_explicit_keys(e.key, in_key || complex) || nested_explicit_keys(e.value, in_key)) return true;
  }
  return n.kind() == Node::Kind::Tagged && nested_explicit_keys(n.tagged_value(), in_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vexa::config::unmarshal_raw_config(text);
  if (!config) (void)config.error().message();

  auto tree = vexa::config::load_yaml(text);
  if (!tree) {
    // Every refusal of the text says where.
    if (tree.error().mark().line == 0) {
      std::fprintf(stderr, "refused without a position: %s\n", tree.error().message().c_str());
      std::abort();
    }
    return 0;
  }
  auto merged = vexa::config::apply_merge_keys(*tree);
  if (!merged) return 0;
  if (nested_explicit_keys(*merged, false)) return 0;
  const auto written = vexa::config::reemit(*merged);
  auto reread = vexa::config::load_yaml(written.text);
  if (!reread || !same_tree(*reread, written.tree)) {
    std::fprintf(stderr, "write-back does not read back:\n%s\n%s\n", written.text.c_str(),
                 reread ? "(different tree)" : reread.error().message().c_str());
    std::abort();
  }
  return 0;
}
