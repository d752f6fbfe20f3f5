/*
 * Caches derivation results under a key made of step name and input bytes, with one mutex guarding
 * the map. derive_once lets callers go through the cache or, given a null memo, run the derivation
 * directly.
 */
#include "outbound/options/derivation_memo.hpp"

namespace vexa::outbound::options {

base::Result<base::Bytes> DerivationMemo::get(std::string_view step, base::ConstByteSpan input, const Derive& derive) {
  // The step's name, a separator no name holds, then the input's bytes.
  std::string key(step);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(input.data()), input.size());
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = results_.find(key); it != results_.end()) return it->second;
  }
  // Runs unlocked, so a slow derivation does not hold up other lookups. Two threads may then
  // derive the same key; try_emplace keeps the first result stored and hands it to both.
  auto result = derive(input);
  const std::lock_guard lock(mutex_);
  return results_.try_emplace(std::move(key), std::move(result)).first->second;
}

base::Result<base::Bytes> derive_once(DerivationMemo* memo, std::string_view step, base::ConstByteSpan input,
                                      const DerivationMemo::Derive& derive) {
  if (memo == nullptr) return derive(input);
  return memo->get(step, input, derive);
}

}  // namespace vexa::outbound::options
