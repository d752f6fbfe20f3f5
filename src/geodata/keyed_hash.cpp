/*
 * Hashes a string's bytes with SipHash under one shared key, so equal strings hash alike in each
 * map.
 */
#include "geodata/keyed_hash.hpp"

#include "base/siphash.hpp"

namespace vexa::geodata {

namespace {

base::SipKey process_key() {
  // A local static is initialised once, even when threads race here.
  static const base::SipKey key = base::SipKey::random();
  return key;
}

}  // namespace

std::size_t KeyedStringHash::operator()(std::string_view s) const noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return static_cast<std::size_t>(base::siphash13(process_key(), base::ConstByteSpan(p, s.size())));
}

}  // namespace vexa::geodata
