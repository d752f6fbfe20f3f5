#include "crypto/rc4.hpp"

#include <utility>

#include "crypto/wipe.hpp"

namespace vexa::crypto {

Rc4::Rc4(base::ConstByteSpan key) {
  for (std::size_t n = 0; n < s_.size(); ++n) s_[n] = static_cast<std::uint8_t>(n);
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
  std::uint8_t i = i_, j = j_;
  for (std::uint8_t& byte : data) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    byte ^= s_[static_cast<std::uint8_t>(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

}  // namespace vexa::crypto
