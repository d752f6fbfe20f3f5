// Every case of the YAML test suite (tests/data/yaml-test-suite, MIT) through
// the first stage of the configuration read: a malformed text is refused with
// a position, a well-formed one reads as the suite's event tree says.
//
// Within this reader's limits: a stream of more than one document is refused
// (checked here, not compared), and so is a mapping that holds one key twice
// as a value, which the suite leaves to the loader (two empty keys in 2JQS,
// one sequence written and aliased in X38W).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/scalar_schema.hpp"
#include "config/yaml_document.hpp"

namespace vexa::config {
namespace {

// A node of the suite's event tree ("+MAP", "=VAL :text", "=ALI *a", ...).
struct Expected {
  enum class Kind : std::uint8_t { Scalar, Seq, Map } kind = Kind::Scalar;
  std::string tag;   // empty, or the full tag
  char style = ':';  // ':' plain, '\'' '"' '|' '>' the others
  std::string text;
  std::vector<std::shared_ptr<const Expected>> children;  // Map: key, value, key, value...
};
using ExpectedPtr = std::shared_ptr<const Expected>;

std::string unescape_tree_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += s[i];
    }
  }
  return out;
}

struct Document {
  int documents = 0;
  ExpectedPtr root;  // null: no document at all
};

// The suite's tree of events; aliases become the anchored node itself.
Document parse_tree(const std::string& tree) {
  Document doc;
  std::map<std::string, ExpectedPtr> anchors;
  struct Open {
    std::shared_ptr<Expected> node;
    std::string anchor;
  };
  std::vector<Open> stack;
  auto add = [&](ExpectedPtr n, const std::string& anchor) {
    if (!anchor.empty()) anchors[anchor] = n;
    if (stack.empty()) doc.root = n;
    else stack.back().node->children.push_back(std::move(n));
  };
  std::istringstream in(tree);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    const std::string_view event = l.substr(0, 4);
    std::string_view rest = l.size() > 5 ? l.substr(5) : std::string_view();
    std::string anchor, tag;
    // Properties: "&anchor", "<tag>", and "{}"/"[]" flow markers.
    for (;;) {
      if (rest.starts_with("&")) {
        const auto end = rest.find(' ');
        anchor = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      } else if (rest.starts_with("<")) {
        const auto end = rest.find("> ") == std::string_view::npos ? rest.size() - 1 : rest.find("> ");
        tag = std::string(rest.substr(1, end - 1));
        rest = end + 2 <= rest.size() ? rest.substr(end + 2) : std::string_view();
      } else if (rest.starts_with("{}") || rest.starts_with("[]")) {
        rest = rest.size() > 3 ? rest.substr(3) : std::string_view();
      } else {
        break;
      }
    }
    if (event == "+DOC") {
      ++doc.documents;
    } else if (event == "+MAP" || event == "+SEQ") {
      auto n = std::make_shared<Expected>();
      n->kind = event == "+MAP" ? Expected::Kind::Map : Expected::Kind::Seq;
      n->tag = tag;
      stack.push_back({n, anchor});
    } else if (event == "-MAP" || event == "-SEQ") {
      Open o = std::move(stack.back());
      stack.pop_back();
      add(o.node, o.anchor);
    } else if (event == "=VAL") {
      auto n = std::make_shared<Expected>();
      n->tag = tag;
      n->style = rest.empty() ? ':' : rest.front();
      n->text = unescape_tree_text(rest.empty() ? rest : rest.substr(1));
      add(n, anchor);
    } else if (event == "=ALI") {
      add(anchors.at(std::string(rest.substr(1))), {});
    }
  }
  return doc;
}

// Whether our node is the suite's node: same structure, scalars read as
// the core schema reads the suite's text and style.
bool same(const Node& ours, const Expected& exp, std::string& why) {
  const Node* n = &ours;
  const bool core_tag = exp.tag.starts_with("tag:yaml.org,2002:");
  const bool keeps_tag = !exp.tag.empty() && exp.tag != "!" && exp.tag != "tag:yaml.org,2002:str" &&
                         exp.tag != "tag:yaml.org,2002:seq" && exp.tag != "tag:yaml.org,2002:map";
  if (n->kind() == Node::Kind::Tagged) {
    if (!keeps_tag) return why = "tag " + std::string(n->tag()) + " not in the suite", false;
    n = &n->tagged_value();
  }
  switch (exp.kind) {
    case Expected::Kind::Scalar: {
      if (!n->is_scalar()) return why = "expected scalar " + exp.text, false;
      if (exp.tag.empty() && exp.style == ':') {
        if (!(*n == resolve_plain_scalar(exp.text)))
          return why = "plain " + exp.text + " read as " + debug_text(*n), false;
      } else if (core_tag && keeps_tag && !n->is_string()) {
        // A core type tag that fits the text keeps the typed value.
        if (!(*n == resolve_plain_scalar(exp.text))) return why = "typed " + exp.text, false;
      } else if (!n->is_string() || std::string(n->as_string()) != exp.text) {
        return why = "text " + debug_text(*n) + " instead of \"" + exp.text + "\"", false;
      }
      return true;
    }
    case Expected::Kind::Seq: {
      if (!n->is_seq() || n->items().size() != exp.children.size()) return why = "sequence differs", false;
      for (std::size_t i = 0; i < exp.children.size(); ++i)
        if (!same(n->items()[i], *exp.children[i], why)) return false;
      return true;
    }
    case Expected::Kind::Map: {
      if (!n->is_map() || 2 * n->entries().size() != exp.children.size()) return why = "mapping differs", false;
      for (std::size_t i = 0; i < n->entries().size(); ++i) {
        if (!same(n->entries()[i].key, *exp.children[2 * i], why)) return false;
        if (!same(n->entries()[i].value, *exp.children[2 * i + 1], why)) return false;
      }
      return true;
    }
  }
  return false;
}

TEST(YamlTestSuite, EveryCaseThroughTheFirstStage) {
  std::ifstream in(VEXA_YAML_SUITE);
  ASSERT_TRUE(in) << VEXA_YAML_SUITE;
  const auto cases = nlohmann::json::parse(in);
  const std::regex positioned(".* at line [1-9][0-9]* column [1-9][0-9]*$");
  int refused = 0, read = 0, multi = 0, equal_keys = 0;
  for (const auto& c : cases) {
    const std::string id = c["id"], yaml = c["yaml"];
    SCOPED_TRACE(id + " " + std::string(c["name"]));
    auto tree = load_yaml(yaml);
    if (c["fail"]) {
      ASSERT_FALSE(tree) << yaml;
      EXPECT_TRUE(std::regex_match(tree.error().message(), positioned)) << tree.error().message();
      ++refused;
      continue;
    }
    const Document doc = parse_tree(c["tree"]);
    if (doc.documents > 1) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().reason(), "deserializing from YAML containing more than one document is not supported");
      ++multi;
      continue;
    }
    if (!tree && tree.error().reason().starts_with("duplicate entry")) {
      ++equal_keys;
      continue;
    }
    ASSERT_TRUE(tree) << yaml << "\n" << tree.error().message();
    if (!doc.root) {
      EXPECT_TRUE(tree->is_null());
    } else {
      std::string why;
      EXPECT_TRUE(same(*tree, *doc.root, why)) << yaml << "\n" << why;
    }
    ++read;
  }
  // The whole suite went through: 94 malformed texts, 308 well-formed ones.
  EXPECT_EQ(refused, 94);
  EXPECT_EQ(read + multi + equal_keys, 308);
  EXPECT_LE(equal_keys, 2);
  std::printf("suite: %d refused, %d read, %d multi-document, %d with keys equal as values\n", refused, read, multi,
              equal_keys);
}

}  // namespace
}  // namespace vexa::config
