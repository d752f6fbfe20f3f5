/*
 * Checks two parts of certificate compression: the decoding of a CompressedCertificate message and
 * the cache of compressed Certificate bodies. The helpers build a body of an exact encoded size
 * and compress it with Brotli under a declared length chosen apart from the data. The first test
 * takes the largest size through both directions, then bends that message one way per row and
 * compares error texts. The second walks a cache of four entries through hits, an eviction and a
 * body it does not keep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/compress/cert_compression.hpp"

namespace vexa::tls::compress {
namespace {

using codec::CertificateCompressionAlgorithm;

// A Certificate body of one entry whose encoding is `encoded_len` bytes.
codec::Tls13CertificatePayload body_of(std::size_t encoded_len, std::uint8_t fill = 0x5A) {
  // The four length fields take 1 + 3 + 3 + 2 = 9 bytes, so a body of 65536 holds a 65527-byte
  // certificate. An encoded_len below 9 would wrap the subtraction.
  codec::Tls13CertificatePayload body;
  // Context length, list length, entry length, extensions length.
  body.certificate_list.push_back({base::Bytes(encoded_len - 9, fill), {}});
  return body;
}

// The declared length is not checked against `plain`, which lets a row lie about it.
codec::CompressedCertificatePayload compressed(const base::Bytes& plain, std::uint32_t declared) {
  return {CertificateCompressionAlgorithm::Brotli, declared,
          brotli_compressor().compress(plain, CompressionEffort::PerConnection).value()};
}

TEST(CertificateCompression, DecompressesUpTo64KiBExactly) {
  const std::vector<const CertDecompressor*> brotli = {&brotli_decompressor()};
  base::Bytes largest;
  body_of(65536).encode(largest);
  ASSERT_EQ(largest.size(), 65536u);
  auto back = decompress_certificate(brotli, compressed(largest, 65536));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, body_of(65536));

  // One real byte more than the limit: its declared 65537 is truthful, so only the size can refuse
  // it.
  base::Bytes over = largest;
  over.push_back(0);
  struct Row {
    std::string what;
    std::vector<const CertDecompressor*> decompressors;
    codec::CompressedCertificatePayload message;
    std::string error;
  };
  // Only the label changes; the bytes inside are still good Brotli.
  auto zlib = compressed(largest, 65536);
  zlib.algorithm = CertificateCompressionAlgorithm::Zlib;
  // In the last row the 20 bytes decompress to their declared length, but as a Certificate they
  // claim a list of 0x010101 bytes with 15 left.
  const std::vector<Row> rows = {
      {"65,537 declared", brotli, compressed(over, 65537), "received corrupt message of type MessageTooLarge"},
      {"shorter than declared", brotli, compressed(largest, 65535), "peer misbehaved: InvalidCertCompression"},
      {"longer than declared", brotli, compressed(largest, 60000), "peer misbehaved: InvalidCertCompression"},
      {"not brotli at all",
       brotli,
       {CertificateCompressionAlgorithm::Brotli, 100, base::Bytes(50, 0xFF)},
       "peer misbehaved: InvalidCertCompression"},
      {"an algorithm not offered", brotli, zlib, "peer misbehaved: SelectedUnofferedCertCompression"},
      {"no decompressor", {}, compressed(largest, 65536), "peer misbehaved: SelectedUnofferedCertCompression"},
      {"no Certificate inside", brotli, compressed(base::Bytes(20, 0x01), 20), "received corrupt message"},
  };
  for (const Row& row : rows) {
    auto got = decompress_certificate(row.decompressors, row.message);
    ASSERT_FALSE(got) << row.what;
    // Compared as a prefix, since the last row gives only the start of its message.
    EXPECT_EQ(got.error().message().substr(0, row.error.size()), row.error) << row.what;
  }
}

TEST(CertificateCompression, CacheKeepsTheMostRecentlyUsed) {
  CertCompressionCache cache(4);
  std::vector<codec::Tls13CertificatePayload> bodies;
  // The fill byte alone tells the five bodies apart.
  for (std::uint8_t i = 0; i < 5; ++i) bodies.push_back(body_of(200, i));
  std::vector<CertCompressionEntryPtr> first;
  for (int i = 0; i < 4; ++i) first.push_back(cache.compression_for(brotli_compressor(), bodies[i]));
  // A hit is the same entry, and becomes the newest.
  EXPECT_EQ(cache.compression_for(brotli_compressor(), bodies[0]), first[0]);
  // After the hit the order from oldest is 1, 2, 3, 0, so the fifth body pushes out 1.
  EXPECT_NE(cache.compression_for(brotli_compressor(), bodies[4]), nullptr);
  EXPECT_EQ(cache.len(), 4u);
  // The least recently used (body 1) went; body 0 stayed.
  EXPECT_EQ(cache.compression_for(brotli_compressor(), bodies[0]), first[0]);
  // `first` still holds the old entry, so a new one cannot reuse its address and compare equal by
  // chance.
  EXPECT_NE(cache.compression_for(brotli_compressor(), bodies[1]), first[1]);
  // An entry in use outlives its eviction.
  EXPECT_EQ(first[1]->compressed.uncompressed_length, 200u);
  // A body with a request context is compressed for its one use.
  codec::Tls13CertificatePayload with_context = bodies[2];
  // Body 2 without a context could be cached; the context alone makes both calls give separate
  // entries and leaves the length at 4.
  with_context.certificate_request_context = {1};
  EXPECT_NE(cache.compression_for(brotli_compressor(), with_context),
            cache.compression_for(brotli_compressor(), with_context));
  EXPECT_EQ(cache.len(), 4u);
}

}  // namespace
}  // namespace vexa::tls::compress
