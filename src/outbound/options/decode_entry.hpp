// An entry, or a block of one, read as its record: the keys normalised
// first, so that Skip_Cert_Verify and skip-cert-verify are one key.
#pragma once

#include <utility>

#include "config/decode.hpp"
#include "config/option_record.hpp"

namespace vexa::outbound::options {

template <class R>
config::Decoded<R> decode_entry(const config::Node& entry, const config::DecodeContext& ctx = config::DecodeContext()) {
  auto normalised = config::normalize_option_keys(entry, ctx);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return config::Decode<R>::read(*normalised, ctx);
}

}  // namespace vexa::outbound::options
