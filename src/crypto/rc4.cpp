/*
 * Builds the RC4 permutation from a key, then XORs keystream into data through the shared step
 * functions. Both indices are written back after each apply, so the next call continues the
 * stream.
 */
#include "crypto/rc4.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/rc4_steps.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

Rc4::Rc4(base::ConstByteSpan key) {
  for (std::size_t n = 0; n < s_.size(); ++n) s_[n] = static_cast<std::uint8_t>(n);
  // The modulo below would divide by zero for an empty key.
  if (key.empty()) return;
  std::uint8_t j = 0;
  for (std::size_t n = 0; n < s_.size(); ++n) {
    j = static_cast<std::uint8_t>(j + s_[n] + key[n % key.size()]);
    std::swap(s_[n], s_[j]);
  }
}

Rc4::~Rc4() {
  secure_wipe(s_);
  i_ = j_ = 0;
}

void Rc4::apply(base::ByteSpan data) {
  detail::on_rc4_table(s_, data.size(), [&](auto* cells) {
    // The indices in locals, which no store to the cells can alias.
    unsigned i = i_, j = j_;
    detail::rc4_xor<detail::Rc4RowRead::Whole>(cells, i, j, data.data(), data.size());
    i_ = static_cast<std::uint8_t>(i);
    j_ = static_cast<std::uint8_t>(j);
  });
}

}  // namespace vexa::crypto
