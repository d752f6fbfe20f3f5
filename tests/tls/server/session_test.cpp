/*
 * Pins down the in-memory server session cache and the byte form of a stored session. The cache
 * test drives one cache through a single sequence of puts, gets and takes, so each check rests on
 * the state the earlier ones left. The encoding test writes a full sample value, reads it back,
 * then feeds the reader altered copies and checks which are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/handshake/server_session.hpp"

namespace vexa::tls::handshake {
namespace {

base::Bytes key_of(int i) {
  const std::string text = "session-" + std::to_string(i);
  return base::Bytes(text.begin(), text.end());
}

TEST(ServerSessionCache, KeepsOneFewerThanItsSizeAndDropsTheOldestInsert) {
  ServerSessionMemoryCache cache(256);
  // Size 256 keeps 255 entries: after keys 0 to 255 are in, key 0 is gone and key 1 is the oldest
  // left.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.put(key_of(i), {static_cast<std::uint8_t>(i)}));
  EXPECT_EQ(cache.len(), 255u);
  EXPECT_FALSE(cache.get(key_of(0)));
  EXPECT_TRUE(cache.get(key_of(1)));
  // A second put replaces the value and leaves the eviction order alone.
  EXPECT_TRUE(cache.put(key_of(1), {0xAA}));
  EXPECT_EQ(cache.get(key_of(1)), base::Bytes({0xAA}));
  // Key 1 was read and rewritten just above yet still goes first, so neither access renews its
  // place; one in and one out keeps the length at 255.
  EXPECT_TRUE(cache.put(key_of(256), {}));
  EXPECT_FALSE(cache.get(key_of(1)));
  EXPECT_EQ(cache.len(), 255u);
  // take gives a session once; get leaves it.
  EXPECT_TRUE(cache.get(key_of(2)));
  EXPECT_TRUE(cache.take(key_of(2)));
  EXPECT_FALSE(cache.take(key_of(2)));
  EXPECT_EQ(cache.len(), 254u);
}

ServerSessionValue sample() {
  ServerSessionValue value;
  value.server_name = "example.com";
  value.version = codec::ProtocolVersion::TLSv1_3;
  value.suite = codec::CipherSuite::TLS13_AES_128_GCM_SHA256;
  value.secret = base::Bytes(32, 0x11);
  value.client_cert_chain = std::vector<base::Bytes>{{1, 2, 3}, {4}};
  value.alpn = base::Bytes{'h', '2'};
  value.application_data = {9, 9};
  value.creation_time_sec = 1700000000;
  value.age_obfuscation_add = 0x01020304;
  return value;
}

TEST(ServerSessionValueForm, ReadsBackOnlyWhatItWrote) {
  const base::Bytes encoded = sample().encode();
  auto read = ServerSessionValue::read(encoded);
  ASSERT_TRUE(read);
  // Comparing the encoded bytes covers each encoded field at once, including those not checked by
  // name below.
  EXPECT_EQ(read->encode(), encoded);
  EXPECT_EQ(read->server_name, "example.com");
  EXPECT_EQ(read->client_cert_chain->size(), 2u);
  EXPECT_FALSE(read->fresh);

  struct Row {
    std::string what;
    base::Bytes bytes;
    bool accepted;
  };
  base::Bytes trailing = encoded;
  trailing.push_back(0);
  base::Bytes cut(encoded.begin(), encoded.end() - 1);
  base::Bytes no_name = encoded;
  no_name[0] = 2;  // not 1: no name, and its bytes are then misread
  ServerSessionValue bad_name = sample();
  bad_name.server_name = "not a name";
  ServerSessionValue nameless = sample();
  nameless.server_name.reset();
  // Without a name, no name bytes follow the first byte, so changing it to 2 misaligns nothing:
  // the reader takes it as absent and accepts the value.
  base::Bytes presence_two = nameless.encode();
  presence_two[0] = 2;
  const std::vector<Row> rows = {
      {"trailing byte", trailing, false},
      {"cut short", cut, false},
      {"name flag 2 before a name", no_name, false},
      {"a name that is no DNS name", bad_name.encode(), false},
      {"presence byte 2 without a name", presence_two, true},
      {"empty", {}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(ServerSessionValue::read(row.bytes).has_value(), row.accepted) << row.what;
  EXPECT_FALSE(ServerSessionValue::read(presence_two)->server_name);
}

}  // namespace
}  // namespace vexa::tls::handshake
