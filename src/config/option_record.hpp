// Option records of proxy entries: the key normalisation every entry goes
// through before its record reads it.
#pragma once

#include "config/decode.hpp"

namespace vexa::config {

// A copy of a proxy entry whose text keys, in every mapping at any depth
// through mappings and sequences, have each '_' made '-' and each ASCII
// upper-case letter lower-cased. Keys that are not texts, and everything
// inside a tagged value, are copied as they are. Two keys of one mapping
// that become equal are one entry: the later value at the earlier place.
// A subtree with nothing to rewrite is shared, not copied. A tree deeper
// than the context allows is refused ("recursion limit exceeded").
Decoded<Node> normalize_option_keys(const Node& entry, const DecodeContext& ctx = DecodeContext());

}  // namespace vexa::config
