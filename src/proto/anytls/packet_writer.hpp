// What a session puts on the carrier for each frame it writes: held back
// until the first stream's data joins it, then cut and padded packet by
// packet while the scheme in force says so. No I/O: the session writes the
// records this returns, in order, under its write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "proto/anytls/anytls.hpp"
#include "rt/rand.hpp"

namespace vexa::proto::anytls {

class PacketWriter {
 public:
  // `opening` (the client's Settings frame) leaves with the first packet.
  explicit PacketWriter(base::Bytes opening) : pending_(std::move(opening)) {}

  // From now on frames go out instead of joining the held-back bytes.
  void stop_buffering() { buffering_ = false; }

  // The records to write for `frame`; none while frames are held back.
  // `scheme` is looked up by the caller for every packet, so a replaced
  // scheme applies from the next write on.
  std::optional<std::vector<base::Bytes>> take(base::Bytes frame, const PaddingScheme& scheme, rt::RuntimeRand& rand);

  std::uint32_t packet_counter() const { return packet_counter_; }
  bool padding_active() const { return padding_active_; }

 private:
  base::Bytes pending_;
  std::uint32_t packet_counter_ = 0;
  bool buffering_ = true;
  bool padding_active_ = true;
};

// Push frames for `data`, each payload at most kMaxFramePayload bytes.
base::Bytes encode_push(std::uint32_t stream_id, base::ConstByteSpan data);
// The same frames appended to `out` (a stream's Syn, say).
void append_push(base::Bytes& out, std::uint32_t stream_id, base::ConstByteSpan data);

// The peer version a ServerSettings text announces ("v", low 8 bits).
std::optional<std::uint8_t> peer_version(base::ConstByteSpan server_settings);

// The error text of a stream the server refused in its SynAck.
std::string refusal_text(base::ConstByteSpan synack_payload);

}  // namespace vexa::proto::anytls
