/*
 * Compares the running transcript hash with a one-shot hash over the same bytes joined by hand.
 * The tests cover plain additions, the rewrite of the first hello after a retry request, the copy
 * kept for client authentication, and a flight that feeds the transcript while it gathers its
 * messages.
 */
#include "tls/keys/transcript.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "support/hex.hpp"

namespace vexa::tls::keys {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::concat;

// Each constant is framed as a handshake message: a type byte, a 24-bit length and the body, so 01
// 000004 precedes four bytes. The bodies are not real hellos; the transcript hashes them without
// parsing.
const Bytes kHello1 = vexa::testing::hex("01000004 aabbccdd");
const Bytes kRetry = vexa::testing::hex("02000002 0102");
const Bytes kHello2 = vexa::testing::hex("01000003 112233");

TEST(Transcript, HashesWhatIsAdded) {
  for (const Hash* hash : {&sha256_hash(), &sha384_hash()}) {
    TranscriptHash t = TranscriptHash::start(*hash, kHello1, false);
    // Reading the hash must not end it, since more messages are added next.
    EXPECT_EQ(bytes_of(t.current_hash()), bytes_of(hash->hash(kHello1)));
    t.add(kRetry).add(kHello2);
    EXPECT_EQ(bytes_of(t.current_hash()), bytes_of(hash->hash(concat({kHello1, kRetry, kHello2}))));
    EXPECT_EQ(t.current_hash().size(), hash->output_len());
    EXPECT_FALSE(t.client_auth());
  }
}

// RFC 8446 section 4.4.1: after a HelloRetryRequest the first ClientHello
// stands as message_hash (254), its 24-bit length and its hash.
TEST(Transcript, HelloRetryRollUp) {
  for (const Hash* hash : {&sha256_hash(), &sha384_hash()}) {
    for (const bool client_auth : {false, true}) {
      SCOPED_TRACE(hash->output_len());
      TranscriptHash t = TranscriptHash::start(*hash, kHello1, client_auth);
      // Must run while the first hello is the sole message added, before the retry request goes
      // in.
      t.rollup_for_hrr();
      t.add(kRetry).add(kHello2);
      // For SHA-256 this is 254, 0, 0, 32 and the 32-byte hash, 36 bytes in all; SHA-384 gives 52.
      const Bytes message_hash =
          concat({{254, 0, 0, static_cast<std::uint8_t>(hash->output_len())}, bytes_of(hash->hash(kHello1))});
      EXPECT_EQ(bytes_of(t.current_hash()), bytes_of(hash->hash(concat({message_hash, kRetry, kHello2}))));
      if (client_auth) {
        // The copy keeps the first hello and gains the synthetic message.
        ASSERT_TRUE(t.client_auth());
        EXPECT_EQ(*t.client_auth(), concat({kHello1, message_hash, kRetry, kHello2}));
        EXPECT_TRUE(t.take_client_auth());
        EXPECT_FALSE(t.client_auth());
      } else {
        EXPECT_FALSE(t.client_auth());
      }
    }
  }
}

// A flight hashes what each message appended, nothing before it.
TEST(Transcript, FlightHashesWhatItSends) {
  TranscriptHash t = TranscriptHash::start(sha256_hash(), kHello1, false);
  HandshakeFlight flight(t, HandshakeFlight::Kind::Tls13);
  flight.add([](base::Bytes& out) { out.insert(out.end(), kRetry.begin(), kRetry.end()); });
  flight.add([](base::Bytes& out) { out.insert(out.end(), kHello2.begin(), kHello2.end()); });
  // A writer that appends nothing must leave both the body and the hash as they were.
  flight.add([](base::Bytes&) {});
  const HandshakeFlight::Finished sent = std::move(flight).finish();
  EXPECT_EQ(sent.kind, HandshakeFlight::Kind::Tls13);
  EXPECT_EQ(sent.body, concat({kRetry, kHello2}));
  // The second add has to hash its own 7 bytes, not the 13 gathered so far, or kRetry would count
  // twice.
  EXPECT_EQ(bytes_of(t.current_hash()), bytes_of(sha256_hash().hash(concat({kHello1, kRetry, kHello2}))));
}

}  // namespace
}  // namespace vexa::tls::keys
