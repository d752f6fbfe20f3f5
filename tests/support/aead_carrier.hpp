// The Shadowsocks AEAD chunk layer as the in-test servers speak it over a
// blocking carrier: each direction a salt, then chunks of a sealed
// big-endian length (its two high bits ignored) and the sealed payload, two
// nonces a chunk, counted little-endian. The protocols that share it differ
// only in how a salt becomes the direction's cipher, and in what an empty
// chunk means.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "crypto/aead.hpp"
#include "support/blocking_carrier.hpp"

namespace vexa::testing {

// The cipher of one direction for the salt that opens it; none when the
// salt cannot key one.
using AeadSchedule = std::function<std::optional<crypto::AeadContext>(base::ConstByteSpan salt)>;

class AeadCarrier final : public BlockingCarrier {
 public:
  enum class EmptyChunks : std::uint8_t {
    Refused,  // a fault: reads end with "ss chunk: zero length"
    Marks,    // a mark in the stream: `read_chunk` gives it, `read_some` ends there once
  };

  AeadCarrier(BlockingCarrier& inner, std::size_t salt_len, AeadSchedule schedule,
              EmptyChunks empty = EmptyChunks::Refused);

  // The rest of the chunk being read, else the next chunk. A marked empty
  // chunk gives 0 and sets `empty_mark`.
  std::size_t read_some(std::uint8_t* out, std::size_t n) override;
  // Seals `data` into chunks of at most 16383 bytes, the salt in front of
  // the first; nothing at all for no data.
  bool write(const std::uint8_t* data, std::size_t n) override;
  bool buffered() const override;
  std::string error() const override;

  // The next whole chunk's plaintext (the rest of a chunk partly read
  // first); none at the stream's end or a fault. Empty for a marked empty
  // chunk.
  std::optional<std::vector<std::uint8_t>> read_chunk();
  // A sealed length of 0 and no payload (the salt first on a fresh
  // direction).
  bool write_empty_chunk();
  // Whether the last read that gave nothing stopped at an empty chunk
  // rather than the end of the stream; cleared by reading it.
  bool take_empty_mark();

 private:
  bool next_chunk();
  bool fail(std::string text);
  void start_writing(std::vector<std::uint8_t>& out);
  void seal_append(std::vector<std::uint8_t>& out, const std::uint8_t* plain, std::size_t n);

  BlockingCarrier& inner_;
  std::size_t salt_len_;
  AeadSchedule schedule_;
  EmptyChunks empty_;
  std::optional<crypto::AeadContext> reader_;
  std::optional<crypto::AeadContext> writer_;
  std::array<std::uint8_t, crypto::kAeadNonceLen> read_nonce_{};
  std::array<std::uint8_t, crypto::kAeadNonceLen> write_nonce_{};
  std::vector<std::uint8_t> pending_;
  std::size_t at_ = 0;
  bool empty_mark_ = false;
  std::string error_;  // of the reading direction
  std::string write_error_;
};

}  // namespace vexa::testing
