#include "geodata/keyed_hash.hpp"

#include <random>

#include "base/siphash.hpp"

namespace vexa::geodata {

namespace {

base::SipKey process_key() {
  static const base::SipKey key = [] {
    std::random_device rd;
    const auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
    base::SipKey k;
    k.k0 = word();
    k.k1 = word();
    return k;
  }();
  return key;
}

}  // namespace

std::size_t KeyedStringHash::operator()(std::string_view s) const noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return static_cast<std::size_t>(base::siphash13(process_key(), base::ConstByteSpan(p, s.size())));
}

}  // namespace vexa::geodata
