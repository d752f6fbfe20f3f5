#include "crypto/rc4.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

namespace {

// One keystream byte: the swap's pair is kept in registers rather than read
// back from the table.
template <class Cell>
inline std::uint8_t rc4_next(Cell* s, unsigned& i, unsigned& j) {
  i = (i + 1) & 0xFF;
  const unsigned x = s[i];
  j = (j + x) & 0xFF;
  const unsigned y = s[j];
  s[i] = static_cast<Cell>(y);
  s[j] = static_cast<Cell>(x);
  return static_cast<std::uint8_t>(s[(x + y) & 0xFF]);
}

template <class Cell>
void rc4_xor(Cell* s, unsigned& i, unsigned& j, std::uint8_t* p, std::size_t n) {
  // Eight keystream bytes gathered in a register, in memory order, and
  // XORed as one word (bytes stored apart and loaded as a word would stall
  // the load on each of the eight stores).
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t mask = 0;
    // Unrolled whole (which -O2 leaves undone), so the shifts are constants.
#pragma GCC unroll 8
    for (unsigned b = 0; b < 8; ++b) {
      const unsigned shift = std::endian::native == std::endian::little ? 8 * b : 56 - 8 * b;
      mask |= std::uint64_t{rc4_next(s, i, j)} << shift;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    word ^= mask;
    std::memcpy(p, &word, 8);
  }
  for (; n > 0; --n, ++p) *p ^= rc4_next(s, i, j);
}

// From this many bytes on, the table is worked on as words: byte cells
// cost partial-register merges at every step, which outweighs widening and
// narrowing the table once per call. The state itself stays 256 bytes, as
// auth_chain keeps two per idle connection.
constexpr std::size_t kWideFrom = 256;

}  // namespace

void Rc4::apply(base::ByteSpan data) {
  unsigned i = i_, j = j_;
  if (data.size() < kWideFrom) {
    rc4_xor(s_.data(), i, j, data.data(), data.size());
  } else {
    std::array<std::uint32_t, 256> wide;
    std::copy(s_.begin(), s_.end(), wide.begin());
    rc4_xor(wide.data(), i, j, data.data(), data.size());
    std::copy(wide.begin(), wide.end(), s_.begin());
    secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(wide.data()), sizeof(wide)));
  }
  i_ = static_cast<std::uint8_t>(i);
  j_ = static_cast<std::uint8_t>(j);
}

}  // namespace vexa::crypto
