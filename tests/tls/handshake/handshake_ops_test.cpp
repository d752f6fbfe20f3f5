// The shared handshake operations over a real connection state: queued
// plaintext going out once traffic starts, and what a received
// application-data record renews.
#include <gtest/gtest.h>

#include <vector>

#include "tls/handshake/handshake_ops.hpp"
#include "tls/keys/provider.hpp"

namespace vexa::tls::handshake {
namespace {

// The payload lengths of the records queued for the transport.
std::vector<std::size_t> record_lengths(record::CommonState& common) {
  std::vector<std::size_t> out;
  while (!common.sendable_tls.empty()) {
    const base::ConstByteSpan record = common.sendable_tls.fill();
    out.push_back(record.size() - keys::kRecordHeaderLen);
    common.sendable_tls.consume(record.size());
  }
  return out;
}

record::CommonState encrypting_state() {
  auto common = *record::CommonState::create(record::Side::Client, std::nullopt);
  install_encrypter(common, keys::tls13_aes_128_gcm_sha256(), keys::SecretBlock(32));
  return common;
}

TEST(StartOutgoingTraffic, SendsTheUnconsumedRestThenWholeChunksCutToFragments) {
  record::CommonState common = encrypting_state();
  record::ChunkQueue queue;
  queue.append(base::Bytes(100, 1));
  queue.consume(50);
  queue.append(base::Bytes(40000, 2));
  queue.append(base::Bytes{});
  start_outgoing_traffic(common, &queue);
  EXPECT_TRUE(queue.empty());
  // Each protected record carries its content type byte and a 16-byte tag.
  const std::size_t overhead = 1 + keys::kRecordTagLen;
  EXPECT_EQ(record_lengths(common),
            (std::vector<std::size_t>{50 + overhead, 16384 + overhead, 16384 + overhead, 7232 + overhead}));
}

TEST(TakeReceivedPlaintext, EveryRecordRenewsTheKeyUpdateAllowanceEmptyOnesAddNothing) {
  auto common = *record::CommonState::create(record::Side::Client, std::nullopt);
  common.key_update_requests_left = 3;
  take_received_plaintext(common, {});
  EXPECT_EQ(common.key_update_requests_left, kKeyUpdateAllowance);
  EXPECT_TRUE(common.received_plaintext.empty());
  const std::uint8_t data[] = {1, 2, 3};
  common.key_update_requests_left = 0;
  take_received_plaintext(common, data);
  EXPECT_EQ(common.key_update_requests_left, kKeyUpdateAllowance);
  EXPECT_EQ(common.received_plaintext.len(), 3u);
}

}  // namespace
}  // namespace vexa::tls::handshake
