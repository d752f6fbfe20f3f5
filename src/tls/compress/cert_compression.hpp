// Certificate compression (RFC 8879): the algorithms a side offers, and the
// cache that lets one compression of a server's Certificate message serve
// every handshake of its configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/messages.hpp"

namespace vexa::tls::compress {

// Messages larger than this are never decompressed.
inline constexpr std::size_t kMaxUncompressedCertificate = 65536;

enum class CompressionEffort : std::uint8_t { PerConnection = 0, Cached = 1 };

class CertCompressor {
 public:
  virtual ~CertCompressor() = default;
  virtual codec::CertificateCompressionAlgorithm algorithm() const = 0;
  // None when the library fails.
  virtual std::optional<base::Bytes> compress(base::ConstByteSpan input, CompressionEffort effort) const = 0;
};

class CertDecompressor {
 public:
  virtual ~CertDecompressor() = default;
  virtual codec::CertificateCompressionAlgorithm algorithm() const = 0;
  // True only when `input` decompresses to exactly out.size() bytes.
  virtual bool decompress(base::ConstByteSpan input, base::ByteSpan out) const = 0;
};

// The Certificate a CompressedCertificate carries: SelectedUnofferedCertCompression
// for an algorithm none of `decompressors` has, MessageTooLarge past 65,536
// bytes, InvalidCertCompression when it does not decompress to exactly its
// length, the decoding error of what it decompressed to.
codec::TlsResult<codec::Tls13CertificatePayload> decompress_certificate(
    std::span<const CertDecompressor* const> decompressors, const codec::CompressedCertificatePayload& compressed);

const CertCompressor& brotli_compressor();
const CertDecompressor& brotli_decompressor();

// One compressed Certificate message: the algorithm, the encoded body it
// came from, and the CompressedCertificate body.
struct CertCompressionEntry {
  codec::CertificateCompressionAlgorithm algorithm{};
  base::Bytes uncompressed;
  codec::CompressedCertificatePayload compressed;
};

using CertCompressionEntryPtr = std::shared_ptr<const CertCompressionEntry>;

// The `size` most recently used entries under one lock, which is never
// held while compressing; an entry still in use outlives its eviction.
class CertCompressionCache {
 public:
  explicit CertCompressionCache(std::size_t size) : size_(size) {}

  // None when compression fails (the plain Certificate is then sent). A body
  // with a request context is compressed for that one use.
  CertCompressionEntryPtr compression_for(const CertCompressor& compressor, const codec::Tls13CertificatePayload& body);
  std::size_t len() const;

 private:
  std::size_t size_;
  mutable std::mutex mutex_;
  // Oldest first; a vector, so that the empty cache every client
  // configuration carries holds no storage.
  std::vector<CertCompressionEntryPtr> entries_;
};

}  // namespace vexa::tls::compress
