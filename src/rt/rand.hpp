// The random source the runtime-neutral layers draw from: padding lengths,
// random choices among proxies, nonces and identifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/buffer.hpp"

namespace vexa::rt {

class RuntimeRand {
 public:
  virtual ~RuntimeRand() = default;
  virtual std::string debug() const = 0;
  virtual void fill_bytes(base::ByteSpan out) = 0;
  // Uniform in [0, n). n < 1 is a programming error and aborts.
  virtual std::int64_t intn(std::int64_t n) = 0;
  virtual std::uint64_t next_u64() = 0;
  // One of the 2^53 multiples of 2^-53 in [0, 1).
  virtual double next_f64() = 0;
};

using RuntimeRandPtr = std::shared_ptr<RuntimeRand>;

// Draws from the calling thread's own generator; stateless itself, so any
// number of instances are equivalent.
class SystemRand final : public RuntimeRand {
 public:
  std::string debug() const override { return "SystemRand"; }
  void fill_bytes(base::ByteSpan out) override;
  std::int64_t intn(std::int64_t n) override;
  std::uint64_t next_u64() override;
  double next_f64() override;
};

// The full 128-bit product of two 64-bit words. Written without a 128-bit
// integer type, which the 32-bit targets lack.
struct WideProduct {
  std::uint64_t hi;
  std::uint64_t lo;
};
WideProduct mul_wide(std::uint64_t a, std::uint64_t b);

}  // namespace vexa::rt
