// One hash output or TLS 1.3 secret in a fixed buffer, so that finishing a
// hash or deriving a secret allocates nothing; wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/buffer.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

class SecretBlock {
 public:
  static constexpr std::size_t kCapacity = 64;

  SecretBlock() = default;
  // The first `used` bytes of the block are the value; more than 64 is a
  // fault of the engine's own code.
  explicit SecretBlock(std::size_t used) : used_(checked(used)) {}
  static SecretBlock copy_of(base::ConstByteSpan bytes) {
    SecretBlock block(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) block.bytes_[i] = bytes[i];
    return block;
  }
  SecretBlock(const SecretBlock&) = default;
  SecretBlock& operator=(const SecretBlock& other) {
    if (this != &other) {
      crypto::secure_wipe(bytes_);
      bytes_ = other.bytes_;
      used_ = other.used_;
    }
    return *this;
  }
  ~SecretBlock() { crypto::secure_wipe(bytes_); }

  std::size_t size() const { return used_; }
  base::ConstByteSpan bytes() const { return base::ConstByteSpan(bytes_.data(), used_); }
  base::ByteSpan bytes() { return base::ByteSpan(bytes_.data(), used_); }

 private:
  static std::size_t checked(std::size_t used) {
    if (used > kCapacity) std::abort();
    return used;
  }

  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t used_ = 0;
};

// A finished HMAC: the same fixed, wiped block.
using HmacTag = SecretBlock;

}  // namespace vexa::tls::keys
