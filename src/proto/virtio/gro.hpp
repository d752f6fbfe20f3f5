// Receive offload in user space for packets written to a TUN descriptor in
// virtio framing: consecutive TCP segments of one connection and datagrams
// of one UDP flow in a write batch are merged into super-packets, which the
// kernel segments again on its side (it takes them after TUNSETOFFLOAD).
//
// A batch is staged into fixed buffers (buffer i holds packet i), each
// candidate packet is offered to its flow table in batch order, and the
// merged packets then get their virtio headers. The rules keep segment
// order, never merge across a PSH, never put a longer segment after a
// shorter one, and never merge a packet whose checksum does not verify.
// Everything is allocated once and reused batch after batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/virtio/header.hpp"

namespace vexa::proto::virtio {

inline constexpr std::size_t kBatchCapacity = 128;
inline constexpr std::size_t kTableBuckets = 256;

// The staging of a write batch: kBatchCapacity buffers of `slot_size` bytes,
// each with the length of the packet it holds. Merging may swap two buffers.
// The buffers are one block left unwritten until a batch needs them: most of
// 128 x 64 KiB is never touched, and so never takes memory.
class GroStaging {
 public:
  GroStaging(std::size_t slots, std::size_t slot_size);

  std::size_t slots() const { return buffers_.size(); }
  std::size_t slot_size() const { return slot_size_; }
  ByteSpan buffer(std::size_t i) { return {buffers_[i], slot_size_}; }
  std::size_t& len(std::size_t i) { return lens_[i]; }
  std::size_t len(std::size_t i) const { return lens_[i]; }
  ByteSpan packet(std::size_t i) { return {buffers_[i], lens_[i]}; }
  ConstByteSpan packet(std::size_t i) const { return {buffers_[i], lens_[i]}; }
  void swap(std::size_t a, std::size_t b);

 private:
  std::size_t slot_size_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::vector<std::uint8_t*> buffers_;
  std::vector<std::size_t> lens_;
};

struct TcpFlowKey {
  std::array<std::uint8_t, 16> src{};  // IPv4 in the first 4 bytes, zeros after
  std::array<std::uint8_t, 16> dst{};
  std::uint32_t ack = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool ipv6 = false;
  friend bool operator==(const TcpFlowKey&, const TcpFlowKey&) = default;
};

struct TcpGroItem {
  std::uint32_t seq = 0;
  std::uint32_t slot = 0;
  TcpFlowKey key;
  std::uint16_t num_merged = 0;
  std::uint16_t gso_size = 0;
  std::uint8_t iph_len = 0;
  std::uint8_t tcph_len = 0;
  bool psh_set = false;
};

struct UdpFlowKey {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool ipv6 = false;
  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

struct UdpGroItem {
  std::uint32_t slot = 0;
  std::uint16_t num_merged = 0;
  std::uint16_t gso_size = 0;
  UdpFlowKey key;
  std::uint8_t iph_len = 0;
  bool csum_known_invalid = false;
};

struct FlowKeyHash {
  std::size_t operator()(const TcpFlowKey& key) const;
  std::size_t operator()(const UdpFlowKey& key) const;
};

enum class GroResult : std::uint8_t {
  Noop,       // not a candidate: written by itself
  Inserted,   // a new item: written, perhaps with later packets merged in
  Coalesced,  // now part of another item's packet: not written
};

// One protocol's flows of the current batch and the pool of item lists they
// take from; reset() empties both in place for the next batch.
template <class Key, class Item>
class GroTable {
 public:
  GroTable();
  std::vector<Item>& flow(const Key& key);  // created empty from the pool when new
  std::vector<Item>* find(const Key& key);
  template <class Visit>
  void for_each_item(Visit visit) {
    for (auto& [key, items] : flows_)
      for (auto& item : items) visit(item);
  }
  void reset();
  std::size_t flow_count() const { return flows_.size(); }

 private:
  std::unordered_map<Key, std::vector<Item>, FlowKeyHash> flows_;
  std::vector<std::vector<Item>> pool_;
};

using TcpGroTable = GroTable<TcpFlowKey, TcpGroItem>;
using UdpGroTable = GroTable<UdpFlowKey, UdpGroItem>;

// Whether the transport checksum of `packet` verifies over its pseudo-header.
bool checksum_valid(ConstByteSpan packet, std::size_t iph_len, std::uint8_t protocol, bool ipv6);

// Offers staged packet i to its flow; the caller has checked its IP
// version, protocol, minimum length and the switch of its protocol.
GroResult coalesce_tcp(GroStaging& staging, std::size_t batch_size, std::size_t i, TcpGroTable& table, bool ipv6);
GroResult coalesce_udp(GroStaging& staging, std::size_t batch_size, std::size_t i, UdpGroTable& table, bool ipv6);

// One frame to write: staging buffer `slot` behind `header`.
struct WriteEntry {
  std::uint32_t slot = 0;
  VirtioNetHeader header;
};

struct GroSwitches {
  bool tcp = true;
  bool udp = true;
};

// The write side's reusable state: staging, both tables and the write list.
class GroWriter {
 public:
  explicit GroWriter(std::size_t gso_max_size, std::size_t slots = kBatchCapacity);

  // Stages `packets`, coalesces them and finalizes the merged ones; on
  // success entries() lists the frames to write in order and merged() the
  // segments merged away by this batch. Fails before anything is written:
  // InvalidInput for a batch larger than the staging, InvalidData for a
  // packet empty or above gso_max_size, and for the internal consistency
  // checks.
  std::expected<void, base::IoError> prepare(std::span<const ConstByteSpan> packets, GroSwitches switches);

  const std::vector<WriteEntry>& entries() const { return entries_; }
  ConstByteSpan staged(std::size_t slot) const { return staging_.packet(slot); }
  std::size_t merged() const { return merged_; }
  GroStaging& staging() { return staging_; }

 private:
  GroStaging staging_;
  TcpGroTable tcp_;
  UdpGroTable udp_;
  std::vector<WriteEntry> entries_;
  std::size_t merged_ = 0;
};

}  // namespace vexa::proto::virtio
