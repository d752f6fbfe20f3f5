// Forward error correction of KCP packets: every packet leaves at once as
// a data shard, and after every D of them P Reed-Solomon parity shards
// follow. A datagram is conv, a sequence number (group = seq / N, index =
// seq mod N), a type byte (0xF1 data, 0xF2 parity), a 16-bit size and the
// shard, all big-endian; shards are padded to a multiple of 64 bytes.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "proto/kcp/reed_solomon.hpp"

namespace vexa::proto::kcp {

inline constexpr std::size_t kFecHeaderLen = 11;
inline constexpr std::uint8_t kFecData = 0xF1;
inline constexpr std::uint8_t kFecParity = 0xF2;

// One FEC datagram in its pieces: the head, the shard, and the zeros that
// pad it, for a sink that seals them straight into place.
struct FecDatagram {
  std::array<std::uint8_t, kFecHeaderLen> head;
  base::ConstByteSpan shard;
  std::size_t padding;
};

class FecDatagramSink {
 public:
  virtual ~FecDatagramSink() = default;
  virtual void datagram(const FecDatagram& d) = 0;
};

// The parity of the open group is summed as its data shards pass, so that
// no copy of them waits for the group to close.
class FecEncoder {
 public:
  FecEncoder(std::uint32_t conv, ReedSolomon coder) : conv_(conv), coder_(std::move(coder)) {}

  // Hands `sink` the datagrams one packet becomes: its data shard, and
  // when it closes a group the group's parity shards.
  void encode(base::ConstByteSpan packet, FecDatagramSink& sink);
  // The same datagrams appended whole to `out`.
  void encode(base::ConstByteSpan packet, std::vector<base::Bytes>& out);

 private:
  std::uint32_t conv_;
  ReedSolomon coder_;
  std::uint32_t next_seq_ = 0;
  // Data shards of the open group so far, and the largest of them.
  std::size_t count_ = 0;
  std::size_t largest_ = 0;
  std::vector<base::Bytes> parity_;
};

// Where the decoder hands the packets it releases, in order; each span
// holds only until the call returns.
class FecPacketSink {
 public:
  virtual ~FecPacketSink() = default;
  virtual void packet(base::ConstByteSpan packet) = 0;
};

// Collects the shards of the newest group. A data shard that follows the
// ones already handed on goes out at once; the rest wait until D shards of
// the group are there (the missing data is then rebuilt), a newer group
// begins, or they have waited two ticks: a gap that parity will not fill
// soon (the sender went quiet) is then left to the control block's
// retransmission, and the group's later shards go out as they come.
// Packets come out in index order within a group until then.
class FecDecoder {
 public:
  explicit FecDecoder(ReedSolomon coder);

  // The KCP packets one opened datagram releases, in order, handed to
  // `sink` from where the decoder holds them.
  void input(base::ConstByteSpan datagram, FecPacketSink& sink);
  // Called once per tick: the shards held behind a gap for two ticks.
  void tick(FecPacketSink& sink);
  // The same, copied out.
  std::vector<base::Bytes> input(base::ConstByteSpan datagram);
  std::vector<base::Bytes> tick();

 private:
  void start_group(std::uint32_t group, FecPacketSink& out);
  void emit_following(FecPacketSink& out);
  void emit_held(FecPacketSink& out);
  void decode(FecPacketSink& out);

  ReedSolomon coder_;
  std::size_t total_;
  std::optional<std::uint32_t> group_;
  bool done_ = false;
  std::map<std::uint32_t, base::Bytes> shards_;
  std::vector<bool> emitted_;
  std::size_t next_emit_ = 0;
  std::size_t held_ticks_ = 0;
  bool released_ = false;
};

// A shard cut back to the KCP segments it carries: each 24 bytes and its
// header's length field, up to a header whose command byte is zero (the
// padding); the shard as it is when a length runs to or past its end.
base::ConstByteSpan trim_shard(base::ConstByteSpan shard);

}  // namespace vexa::proto::kcp
