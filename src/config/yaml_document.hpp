// Reading YAML text into a Node tree, merge keys, and the normalising
// write-back.
//
// The stages of the configuration read, in order:
//   load_yaml         text -> tree: one document at most, YAML 1.2 core-schema
//                     scalars ("007" stays text, yes/on are texts), aliases,
//                     keys repeated in a mapping refused, at most 128 levels;
//                     every node carries its position in the text
//   apply_merge_keys  every `<<` key replaced by the entries it merges
// The typed reading works on the merged tree. reemit writes a tree back out
// in block style, with every scalar in a form that reads back as the same
// value; the tree it returns has the positions of that written text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/decode.hpp"
#include "config/node.hpp"

namespace vexa::config {

struct LoadLimits {
  std::uint32_t max_depth = 128;
  // Nodes that alias copies may add. A copy shares its nodes, but every later
  // stage expands it, so a document of nested aliases ("billion laughs") is
  // refused here while it is still small.
  std::uint64_t max_alias_nodes = 1'000'000;
};

Decoded<Node> load_yaml(std::string_view text, const LoadLimits& limits = {});

Decoded<Node> apply_merge_keys(const Node& root);

struct Reemitted {
  std::string text;
  Node tree;
};
Reemitted reemit(const Node& root);

}  // namespace vexa::config
