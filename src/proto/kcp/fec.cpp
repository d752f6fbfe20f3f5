/*
 * Frames outgoing packets as numbered shards with parity, and on the other side turns arriving
 * shards back into packets, rebuilding missing ones where enough shards came. The encoder sends a
 * packet's shard first and then folds it into running parity sums, which go out and are cleared
 * when the group is full. The decoder tells group and index from the sequence number alone and
 * keeps the shards of one group in a map ordered by it. Input opens a group, stores the shard,
 * emits what it can and decodes last; tick works on the same state when input stalls.
 */
#include "proto/kcp/fec.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "proto/kcp/segment.hpp"

namespace vexa::proto::kcp {
namespace {

// Rounds up to a multiple of 64: 1400 becomes 1408, and 128 stays 128.
std::size_t round64(std::size_t n) { return (n + 63) / 64 * 64; }

std::array<std::uint8_t, kFecHeaderLen> head_of(std::uint32_t conv, std::uint32_t seq, std::uint8_t type,
                                                std::size_t size_field) {
  std::array<std::uint8_t, kFecHeaderLen> head;
  base::ByteSpan at(head);
  base::wire::store_be32(at, conv);
  base::wire::store_be32(at.subspan(4), seq);
  head[8] = type;
  base::wire::store_be16(at.subspan(9), static_cast<std::uint16_t>(size_field));
  return head;
}

// Collects whole datagrams.
class Gather final : public FecDatagramSink {
 public:
  explicit Gather(std::vector<base::Bytes>& out) : out_(out) {}
  void datagram(const FecDatagram& d) override {
    base::Bytes whole(d.head.begin(), d.head.end());
    whole.insert(whole.end(), d.shard.begin(), d.shard.end());
    whole.resize(whole.size() + d.padding, 0);
    out_.push_back(std::move(whole));
  }

 private:
  std::vector<base::Bytes>& out_;
};

// Copies released packets out.
class Collect final : public FecPacketSink {
 public:
  void packet(base::ConstByteSpan p) override { out.emplace_back(p.begin(), p.end()); }
  std::vector<base::Bytes> out;
};

}  // namespace

// A packet may hold several segments back to back (control segments share
// datagrams); the padding after the last starts with a zero command byte,
// which no segment carries.
base::ConstByteSpan trim_shard(base::ConstByteSpan b) {
  std::size_t end = 0;
  while (b.size() - end >= kHeaderLen && (end == 0 || b[end + 4] != 0)) {
    // Summed in 64 bits so that a huge length field cannot wrap round to a small end. With a
    // length of 10 in a 64-byte shard the segment ends at 34; a zero at byte 38 then stops the
    // loop and 34 bytes remain.
    const std::uint64_t want = end + kHeaderLen + std::uint64_t{base::wire::load_be32(b.subspan(end + 20))};
    if (want >= b.size()) return b;
    end = static_cast<std::size_t>(want);
  }
  return end == 0 ? b : b.first(end);
}

void FecEncoder::encode(base::ConstByteSpan packet, std::vector<base::Bytes>& out) {
  Gather gather(out);
  encode(packet, gather);
}

void FecEncoder::encode(base::ConstByteSpan packet, FecDatagramSink& sink) {
  const std::size_t index = count_++;
  largest_ = std::max(largest_, packet.size());
  // The width follows the largest packet so far, so shards of one group may differ: packets of 100
  // and then 1400 bytes go out padded to 128 and 1408, and the parity is 1408 wide. The decoder
  // evens them out with zeros.
  const std::size_t s = round64(largest_);
  sink.datagram({head_of(conv_, next_seq_++, kFecData, packet.size()), packet, s - packet.size()});
  parity_.resize(coder_.parity_shards());
  for (std::size_t k = 0; k < parity_.size(); ++k) {
    auto& p = parity_[k];
    // Parity only grows; a shorter packet is summed over its own length, since the zeros of its
    // padding would add nothing.
    if (p.size() < packet.size()) {
      // Room for the group's padded width at once: one allocation for the
      // parity of a group of full packets.
      p.reserve(s);
      p.resize(packet.size(), 0);
    }
    coder_.add_to_parity(k, index, packet, p);
  }
  if (count_ < coder_.data_shards()) return;
  for (auto& p : parity_) {
    p.resize(s, 0);
    sink.datagram({head_of(conv_, next_seq_++, kFecParity, largest_), p, 0});
  }
  parity_.clear();
  count_ = 0;
  largest_ = 0;
}

FecDecoder::FecDecoder(ReedSolomon coder)
    : coder_(std::move(coder)),
      total_(coder_.data_shards() + coder_.parity_shards()),
      emitted_(coder_.data_shards(), false) {}

void FecDecoder::start_group(std::uint32_t group, FecPacketSink& out) {
  // Data shards still held behind a gap go out before the old group is dropped; after a decode the
  // map is empty and nothing is left to hand on.
  for (const auto& [seq, body] : shards_) {
    const std::size_t index = seq % total_;
    if (index < coder_.data_shards() && !emitted_[index]) {
      out.packet(trim_shard(body));
    }
  }
  shards_.clear();
  done_ = false;
  group_ = group;
  std::fill(emitted_.begin(), emitted_.end(), false);
  next_emit_ = 0;
  held_ticks_ = 0;
  released_ = false;
}

void FecDecoder::emit_following(FecPacketSink& out) {
  const std::uint32_t base_seq = *group_ * static_cast<std::uint32_t>(total_);
  const std::size_t before = next_emit_;
  while (next_emit_ < coder_.data_shards()) {
    auto it = shards_.find(base_seq + static_cast<std::uint32_t>(next_emit_));
    if (it == shards_.end()) break;
    out.packet(trim_shard(it->second));
    emitted_[next_emit_++] = true;
  }
  // Progress restarts the wait, so a later gap gets its own two ticks.
  if (next_emit_ != before) held_ticks_ = 0;
}

void FecDecoder::emit_held(FecPacketSink& out) {
  // The shards stay in the map after going out, because they still count towards the number a
  // rebuild needs.
  for (const auto& [seq, body] : shards_) {
    const std::size_t index = seq % total_;
    if (index >= coder_.data_shards() || emitted_[index]) continue;
    out.packet(trim_shard(body));
    emitted_[index] = true;
  }
}

std::vector<base::Bytes> FecDecoder::tick() {
  Collect collect;
  tick(collect);
  return std::move(collect.out);
}

void FecDecoder::tick(FecPacketSink& out) {
  if (!group_ || done_ || released_) return;
  bool held = false;
  for (const auto& [seq, body] : shards_) {
    const std::size_t index = seq % total_;
    held = held || (index < coder_.data_shards() && !emitted_[index]);
  }
  // Ticks with nothing held are not counted; the first with a held shard only counts, the second
  // releases.
  if (!held || ++held_ticks_ < 2) return;
  emit_held(out);
  released_ = true;
}

void FecDecoder::decode(FecPacketSink& out) {
  const std::size_t d = coder_.data_shards();
  // When the data shards have all gone out in order, no rebuild is needed and the group is just
  // closed.
  if (next_emit_ < d) {
    std::size_t width = 0;
    for (const auto& [seq, body] : shards_) width = std::max(width, body.size());
    std::vector<base::Bytes> slots(total_);
    std::vector<bool> present(total_, false);
    for (const auto& [seq, body] : shards_) {
      const std::size_t index = seq % total_;
      slots[index] = body;
      slots[index].resize(width, 0);
      present[index] = true;
    }
    // Missing shards need buffers of the common width too, as the rebuilt bytes are written into
    // them.
    for (auto& s : slots) s.resize(width, 0);
    std::vector<base::ByteSpan> spans(slots.begin(), slots.end());
    if (coder_.reconstruct_data(spans, present)) {
      for (std::size_t i = 0; i < d; ++i) {
        if (emitted_[i]) continue;
        out.packet(trim_shard(slots[i]));
      }
    }
  }
  shards_.clear();
  // Later shards of this group are now dropped by input instead of starting the map afresh.
  done_ = true;
}

std::vector<base::Bytes> FecDecoder::input(base::ConstByteSpan q) {
  Collect collect;
  input(q, collect);
  return std::move(collect.out);
}

void FecDecoder::input(base::ConstByteSpan q, FecPacketSink& out) {
  if (q.size() <= kFecHeaderLen) return;
  const std::uint32_t seq = base::wire::load_be32(q.subspan(4));
  const base::ConstByteSpan body = q.subspan(kFecHeaderLen);
  const std::uint32_t g = seq / static_cast<std::uint32_t>(total_);
  if (group_) {
    if (g < *group_ || (g == *group_ && done_)) return;
  }
  // This must come before the shard is stored, as opening a group clears the map.
  if (!group_ || g > *group_) start_group(g, out);
  // A repeated sequence number replaces its entry, so duplicates do not bring the count nearer to
  // a decode.
  shards_[seq] = base::Bytes(body.begin(), body.end());
  emit_following(out);
  if (released_) emit_held(out);
  if (shards_.size() >= coder_.data_shards()) decode(out);
}

}  // namespace vexa::proto::kcp
