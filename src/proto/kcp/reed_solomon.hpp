// A systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
// generator 2): the N x D Vandermonde matrix V[r][c] = r^c times the
// inverse of its top D x D block, so the first D rows are the identity
// and any D of the N shards give back the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::proto::kcp {

class ReedSolomon {
 public:
  // None unless 1 <= data, 1 <= parity and data + parity <= 256.
  static std::optional<ReedSolomon> create(std::size_t data, std::size_t parity);

  std::size_t data_shards() const { return data_; }
  std::size_t parity_shards() const { return parity_; }

  // Fills the parity shards from the data shards; all of one size.
  void encode(std::span<const base::ConstByteSpan> data, std::span<const base::ByteSpan> parity) const;
  // Adds data shard `index`'s share to parity shard `row`, a shard at a
  // time as the data comes: a shard shorter than the parity counts as
  // padded with zeros, which add nothing.
  void add_to_parity(std::size_t row, std::size_t index, base::ConstByteSpan data, base::ByteSpan parity) const;

  // `shards` holds all N slots, of one size; `present[i]` says which hold
  // a shard. Rebuilds the missing data slots (not the parity ones); false
  // when fewer than D are present.
  bool reconstruct_data(std::span<const base::ByteSpan> shards, const std::vector<bool>& present) const;

 private:
  ReedSolomon(std::size_t data, std::size_t parity, std::vector<std::uint8_t> matrix)
      : data_(data), parity_(parity), matrix_(std::move(matrix)) {}

  std::size_t data_;
  std::size_t parity_;
  // (data + parity) rows of `data` coefficients.
  std::vector<std::uint8_t> matrix_;
};

}  // namespace vexa::proto::kcp
