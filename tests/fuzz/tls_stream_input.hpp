// The input of the TLS handshake fuzz targets as the peer's stream: read in
// steps of a fixed size, and a sink for what the connection writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tls/record/transport.hpp"

namespace vexa::fuzz {

class Stream final : public vexa::tls::record::TransportReader, public vexa::tls::record::TransportWriter {
 public:
  Stream(const std::uint8_t* data, std::size_t size, std::size_t step) : data_(data), size_(size), step_(step) {}
  vexa::tls::record::IoResult read(vexa::base::ByteSpan into) override {
    const std::size_t n = std::min({into.size(), size_ - at_, step_});
    std::copy_n(data_ + at_, n, into.begin());
    at_ += n;
    return n;
  }
  vexa::tls::record::IoResult write_vectored(std::span<const vexa::base::ConstByteSpan> slices) override {
    std::size_t n = 0;
    for (const auto& s : slices) n += s.size();
    return n;
  }
  bool done() const { return at_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t at_ = 0;
};

}  // namespace vexa::fuzz
