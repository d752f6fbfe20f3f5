// How an option block nested in an entry is read: a tag around it carries no
// meaning, and a null under a tag is the block written out with every
// default, where a plain null leaves an optional block absent (the caller's
// std::optional sees that null first).
#pragma once

#include "config/decode.hpp"

namespace vexa::outbound::options {

template <class R>
config::Decoded<R> read_block(const config::Fields<R>& fields, const config::Node& node,
                              const config::DecodeContext& ctx) {
  const config::Node* inner = &node;
  while (inner->kind() == config::Node::Kind::Tagged) inner = &inner->tagged_value();
  if (inner->is_null()) return fields.read(config::Node::mapping({}, inner->mark()), ctx);
  return fields.read(*inner, ctx);
}

}  // namespace vexa::outbound::options
