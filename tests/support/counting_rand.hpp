// A reproducible random source for tests: bytes first, first + 1, ... in
// turn, one step per byte and per number drawn.
#pragma once

#include <cstdint>
#include <string>

#include "rt/rand.hpp"

namespace vexa::testing {

class CountingRand final : public rt::RuntimeRand {
 public:
  explicit CountingRand(std::uint8_t first = 0) : next_(first) {}
  std::string debug() const override { return "CountingRand"; }
  void fill_bytes(base::ByteSpan out) override {
    for (auto& b : out) b = next_++;
  }
  std::int64_t intn(std::int64_t n) override { return next_++ % n; }
  std::uint64_t next_u64() override { return next_++; }
  double next_f64() override { return 0; }

 private:
  std::uint8_t next_;
};

}  // namespace vexa::testing
