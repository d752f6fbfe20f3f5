// The RC4 keystream loop, shared by the plain cipher and the form that
// runs beside MD5. Internal to the crypto library.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/wipe.hpp"

namespace vexa::crypto::detail {

// `j = (j + x) mod 256` for a `j` below 256. On x86-64 the sum is taken in
// the register's low byte alone: its upper bits stay zero, so the result
// indexes the table as it is, with no zero-extension on the chain of
// dependent indices that bounds the keystream's speed.
inline void rc4_add_mod256(std::size_t& j, std::size_t x) {
#if defined(__x86_64__)
  asm("addb %b1, %b0" : "+r"(j) : "r"(x));
#else
  j = (j + x) & 0xFF;
#endif
}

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

// How the eight cells of a row that one step of eight takes its bytes' x
// from are read. Read after the swap before it, each cell waits on that
// swap's store to s[j], whose address is the end of the chain of indices
// (the processor cannot tell the two apart before), which puts a load on
// the chain of every byte: on Zen the keystream ran at half the speed of
// the same loop without that store. Read earlier, a cell is wrong when a
// swap in between has put its x there, which each form mends its own way.
enum class Rc4RowRead : std::uint8_t {
  // All eight before the first swap; a j that lands on a cell still ahead
  // has the rest read again (about one step in nine): the faster alone.
  Whole,
  // Each cell before the swap of the byte before, replaced by that byte's
  // x where its j was this cell: a test that misses once in 256 bytes
  // rather than once in about 70, as each miss throws away the MD5 work in
  // flight beside the keystream too.
  Next,
};

// Eight keystream bytes gathered in a register, in memory order, and XORed
// into `p` as one word (bytes stored apart and loaded as a word would stall
// the load on each of the eight stores).
// Always inlined: a call would keep the indices behind their references
// in memory, a store and a load on the chain every eight bytes.
template <Rc4RowRead Read, class Cell>
[[gnu::always_inline]] inline void rc4_xor8(Cell* s, unsigned& i, unsigned& j, std::uint8_t* p) {
  std::uint64_t mask = 0;
  if (i < 256 - 8) {
    // The eight cells i + 1 .. i + 8 lie in a row, so they are reached at
    // constant offsets from one pointer with no index to step and wrap.
    Cell* const row = s + i + 1;
    std::size_t jj = j;
    std::size_t ahead[8];
    if constexpr (Read == Rc4RowRead::Whole) {
#pragma GCC unroll 8
      for (unsigned b = 0; b < 8; ++b) ahead[b] = row[b];
    } else {
      ahead[0] = row[0];
    }
    // Unrolled whole (which -O2 leaves undone), so offsets and shifts are
    // constants.
#pragma GCC unroll 8
    for (unsigned b = 0; b < 8; ++b) {
      const std::size_t x = ahead[b];
      rc4_add_mod256(jj, x);
      const std::size_t y = s[jj];
      if constexpr (Read == Rc4RowRead::Next) {
        if (b + 1 < 8) ahead[b + 1] = row[b + 1];
      }
      row[b] = static_cast<Cell>(y);
      s[jj] = static_cast<Cell>(x);
      if (b + 1 < 8) {
        // Cell b + 1 + c of the row is s[i + 2 + b + c].
        const std::size_t c = jj - (i + 2 + b);
        if constexpr (Read == Rc4RowRead::Whole) {
          // Unsigned: a j below the cells ahead wraps high.
          if (__builtin_expect(c < 7 - b, 0)) {
#pragma GCC unroll 8
            for (unsigned k = b + 1; k < 8; ++k) ahead[k] = row[k];
          }
        } else {
          ahead[b + 1] = c == 0 ? x : ahead[b + 1];
        }
      }
      std::size_t out = x;
      rc4_add_mod256(out, y);
      const unsigned shift = std::endian::native == std::endian::little ? 8 * b : 56 - 8 * b;
      mask |= std::uint64_t{static_cast<std::uint8_t>(s[out])} << shift;
    }
    i += 8;
    j = static_cast<unsigned>(jj);
  } else {
#pragma GCC unroll 8
    for (unsigned b = 0; b < 8; ++b) {
      const unsigned shift = std::endian::native == std::endian::little ? 8 * b : 56 - 8 * b;
      mask |= std::uint64_t{rc4_next(s, i, j)} << shift;
    }
  }
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  word ^= mask;
  std::memcpy(p, &word, 8);
}

template <Rc4RowRead Read, class Cell>
inline void rc4_xor(Cell* s, unsigned& i, unsigned& j, std::uint8_t* p, std::size_t n) {
  // The indices in locals, which no store to the cells can alias (word
  // cells are of their type).
  unsigned ii = i, jj = j;
  for (; n >= 8; n -= 8, p += 8) rc4_xor8<Read>(s, ii, jj, p);
  for (; n > 0; --n, ++p) *p ^= rc4_next(s, ii, jj);
  i = ii;
  j = jj;
}

// From this many bytes on, the table is worked on as words: byte cells
// cost partial-register merges at every step (beside MD5 too, where they
// made the keystream the slower of the two chains), which outweighs
// widening and narrowing the table once per call. The state itself stays
// 256 bytes, as auth_chain keeps two per idle connection.
constexpr std::size_t kRc4WideFrom = 256;

using Rc4WideTable = std::array<std::uint32_t, 256>;

// `work(cells)` on the state's table: the table itself for fewer than
// kRc4WideFrom keystream bytes, else a word copy of it, narrowed back and
// wiped once `work` is done. `work` takes a pointer to its cells.
template <class Work>
inline void on_rc4_table(std::array<std::uint8_t, 256>& s, std::size_t bytes, Work&& work) {
  if (bytes < kRc4WideFrom) {
    work(s.data());
    return;
  }
  Rc4WideTable wide;
  std::copy(s.begin(), s.end(), wide.begin());
  work(wide.data());
  std::copy(wide.begin(), wide.end(), s.begin());
  secure_wipe(base::ByteSpan(reinterpret_cast<std::uint8_t*>(wide.data()), sizeof(wide)));
}

}  // namespace vexa::crypto::detail
