// What a costly step derives from an entry's key material (a public key, a
// key's check), kept for the rest of one configuration's load: entries that
// share a key, as a subscription's entries often do, derive it once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::outbound::options {

class DerivationMemo {
 public:
  using Derive = std::function<base::Result<base::Bytes>(base::ConstByteSpan input)>;

  // derive(input), computed on the first call for this `step` and input,
  // then the same result, refusal included.
  base::Result<base::Bytes> get(std::string_view step, base::ConstByteSpan input, const Derive& derive);

 private:
  std::mutex mutex_;
  std::map<std::string, base::Result<base::Bytes>, std::less<>> results_;
};

// Through `memo` when there is one, else derived on the spot.
base::Result<base::Bytes> derive_once(DerivationMemo* memo, std::string_view step, base::ConstByteSpan input,
                                      const DerivationMemo::Derive& derive);

}  // namespace vexa::outbound::options
