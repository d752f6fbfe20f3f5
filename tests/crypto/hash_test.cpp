#include "crypto/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NIST's short-message responses (0 to 1024 bits, byte-oriented): the
// one-call hash, a context fed in two pieces, and a copy taken halfway
// that finishes on the first half alone while the original goes on.
TEST(Hash, CavpShortMessages) {
  struct File {
    const char* path;
    Digest digest;
  };
  for (const File file : {File{"cryptography_vectors/hashes/SHA2/SHA256ShortMsg.rsp", Digest::Sha256},
                          File{"cryptography_vectors/hashes/SHA2/SHA384ShortMsg.rsp", Digest::Sha384}}) {
    Bytes previous_msg, previous_md;
    for (const auto& r : testing::read_vector_file(file.path)) {
      SCOPED_TRACE(std::string(file.path) + " Len " + r.text("Len"));
      // A zero length is written as one 00 byte.
      const Bytes msg = r.text("Len") == "0" ? Bytes{} : r.bytes("Msg");
      const Bytes md = r.bytes("MD");
      Bytes out(digest_len(file.digest));
      ASSERT_TRUE(hash(file.digest, msg, out));
      EXPECT_EQ(out, md);

      auto ctx = HashContext::create(file.digest);
      ASSERT_TRUE(ctx);
      const std::size_t cut = msg.size() / 2;
      ctx->update(base::ConstByteSpan(msg).first(cut));
      HashContext half = ctx->fork();
      ctx->update(base::ConstByteSpan(msg).subspan(cut));
      Bytes at_end(out.size());
      ctx->fork_finish(at_end);
      EXPECT_EQ(at_end, md);
      Bytes first_half(out.size()), first_half_again(out.size());
      half.fork_finish(first_half);
      ASSERT_TRUE(hash(file.digest, base::ConstByteSpan(msg).first(cut), first_half_again));
      EXPECT_EQ(first_half, first_half_again);
      // Forking did not disturb the original, which finishes as the whole.
      Bytes finished(out.size());
      ctx->finish(finished);
      EXPECT_EQ(finished, md);
    }
  }
  Bytes wrong(31);
  EXPECT_FALSE(hash(Digest::Sha256, {}, wrong));
}

}  // namespace
}  // namespace vexa::crypto
