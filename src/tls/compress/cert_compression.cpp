/*
 * Compresses and decompresses TLS 1.3 certificate messages with Brotli. Outgoing messages are
 * encoded first, and the encoded bytes serve as the cache key along with the algorithm. Incoming
 * ones are matched to a decompressor by algorithm, inflated to exactly the length the peer
 * declared, then parsed. The cache's mutex guards its entry list and is not held while
 * compressing.
 */
#include "tls/compress/cert_compression.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <utility>

namespace vexa::tls::compress {

namespace {

// A quick pass for a message sent once, the thorough one for a kept one.
constexpr int kQuality[] = {4, BROTLI_MAX_QUALITY};

class BrotliCompressor final : public CertCompressor {
 public:
  codec::CertificateCompressionAlgorithm algorithm() const override {
    return codec::CertificateCompressionAlgorithm::Brotli;
  }
  std::optional<base::Bytes> compress(base::ConstByteSpan input, CompressionEffort effort) const override {
    base::Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
    std::size_t len = out.size();
    // The size bound is 0 when it would overflow size_t, which makes the buffer empty and ends
    // here. The effort's numeric value indexes kQuality, so the enum and that table must keep the
    // same order.
    if (out.empty() ||
        BrotliEncoderCompress(kQuality[static_cast<std::size_t>(effort)], BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              input.size(), input.data(), &len, out.data()) != BROTLI_TRUE) {
      return std::nullopt;
    }
    out.resize(len);
    return out;
  }
};

class BrotliDecompressor final : public CertDecompressor {
 public:
  codec::CertificateCompressionAlgorithm algorithm() const override {
    return codec::CertificateCompressionAlgorithm::Brotli;
  }
  bool decompress(base::ConstByteSpan input, base::ByteSpan out) const override {
    if (out.empty() || input.empty()) return false;
    std::size_t len = out.size();
    // len goes in as the capacity and comes back as the bytes produced. A stream that yields 900
    // bytes for a 1000-byte buffer is refused rather than leaving zeros at the tail.
    return BrotliDecoderDecompress(input.size(), input.data(), &len, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
           len == out.size();
  }
};

CertCompressionEntryPtr make_entry(const CertCompressor& compressor, base::Bytes uncompressed,
                                   CompressionEffort effort) {
  auto compressed = compressor.compress(uncompressed, effort);
  if (!compressed) return nullptr;
  auto entry = std::make_shared<CertCompressionEntry>();
  entry->algorithm = compressor.algorithm();
  entry->compressed = codec::CompressedCertificatePayload{
      compressor.algorithm(), static_cast<std::uint32_t>(uncompressed.size()), std::move(*compressed)};
  // Moved last, because both the compressor and the recorded length need the bytes before this.
  entry->uncompressed = std::move(uncompressed);
  return entry;
}

}  // namespace

codec::TlsResult<codec::Tls13CertificatePayload> decompress_certificate(
    std::span<const CertDecompressor* const> decompressors, const codec::CompressedCertificatePayload& compressed) {
  const auto found = std::ranges::find(decompressors, compressed.algorithm, &CertDecompressor::algorithm);
  if (found == decompressors.end()) return std::unexpected(codec::PeerMisbehaved::SelectedUnofferedCertCompression);
  // Checked before the allocation below, so the peer's declared length cannot make the buffer
  // larger than the limit.
  if (compressed.uncompressed_length > kMaxUncompressedCertificate)
    return std::unexpected(codec::InvalidMessage(codec::InvalidMessage::Kind::MessageTooLarge));
  base::Bytes plain(compressed.uncompressed_length, 0);
  if (!(*found)->decompress(compressed.compressed_certificate_message, plain))
    return std::unexpected(codec::PeerMisbehaved::InvalidCertCompression);
  codec::Reader r(plain);
  auto certificate = codec::Tls13CertificatePayload::read(r);
  // Leftover bytes are reported only after a successful parse; otherwise the parser's own error is
  // returned.
  if (certificate && r.has_more())
    return std::unexpected(codec::InvalidMessage::trailing_data("CompressedCertificate"));
  if (!certificate) return std::unexpected(certificate.error());
  return std::move(*certificate);
}

// The instance is built on first use, once even when threads race, and the reference stays valid
// until static destruction.
const CertCompressor& brotli_compressor() {
  static const BrotliCompressor compressor;
  return compressor;
}

const CertDecompressor& brotli_decompressor() {
  static const BrotliDecompressor decompressor;
  return decompressor;
}

CertCompressionEntryPtr CertCompressionCache::compression_for(const CertCompressor& compressor,
                                                              const codec::Tls13CertificatePayload& body) {
  base::Bytes encoded;
  body.encode(encoded);
  // A message with a request context neither consults nor enters the cache, and is compressed at
  // the per-connection effort.
  if (!body.certificate_request_context.empty())
    return make_entry(compressor, std::move(encoded), CompressionEffort::PerConnection);
  {
    std::lock_guard lock(mutex_);
    const auto hit = std::ranges::find_if(entries_, [&](const CertCompressionEntryPtr& entry) {
      return entry->algorithm == compressor.algorithm() && entry->uncompressed == encoded;
    });
    if (hit != entries_.end()) {
      // The pointer is copied before erase invalidates the iterator. Moving the hit to the back
      // keeps the list ordered from least to most recently used.
      CertCompressionEntryPtr entry = *hit;
      entries_.erase(hit);
      entries_.push_back(entry);
      return entry;
    }
  }
  // Runs without the lock, so a slow compression does not hold up other lookups. A failure returns
  // null and stores nothing.
  CertCompressionEntryPtr entry = make_entry(compressor, std::move(encoded), CompressionEffort::Cached);
  if (!entry) return nullptr;
  std::lock_guard lock(mutex_);
  // The front is the least recently used entry. With size_ 2 and entries A, B, using A gives B, A,
  // and adding C then drops B. A size_ of 0 stores nothing, yet the caller still gets its entry.
  if (size_ != 0 && entries_.size() >= size_) entries_.erase(entries_.begin());
  if (size_ != 0) entries_.push_back(entry);
  return entry;
}

std::size_t CertCompressionCache::len() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vexa::tls::compress
