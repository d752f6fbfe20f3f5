/*
 * Turns a session's outgoing frames into the records to be written, and reads a few values out of
 * the peer's messages. While buffering is on, take() only collects frames; the first call after
 * that sends them ahead of its own frame as one packet. Packets are counted and padded until the
 * scheme's stop number, then pass through unpadded.
 */
#include "proto/anytls/packet_writer.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace vexa::proto::anytls {

using base::Bytes;
using base::ConstByteSpan;

std::optional<std::vector<Bytes>> PacketWriter::take(Bytes frame, const PaddingScheme& scheme, rt::RuntimeRand& rand) {
  if (buffering_) {
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    return std::nullopt;
  }
  // Past the first packet nothing is held back: the frame goes out as it is.
  Bytes data = std::move(frame);
  if (!pending_.empty()) {
    // The held frames go in front, so the peer gets them in the order they were handed in.
    data.insert(data.begin(), pending_.begin(), pending_.end());
    pending_ = {};
  }
  if (padding_active_) {
    ++packet_counter_;
    // Counted before it is compared: with stop 8, packet 7 is still padded, while packet 8 goes
    // out whole and switches padding off.
    if (packet_counter_ < scheme.stop) {
      return build_padded_records(std::move(data), record_sizes(scheme, packet_counter_, rand));
    }
    padding_active_ = false;
  }
  std::vector<Bytes> records;
  records.push_back(std::move(data));
  return records;
}

Bytes encode_push(std::uint32_t stream_id, ConstByteSpan data) {
  Bytes out;
  append_push(out, stream_id, data);
  return out;
}

void append_push(Bytes& out, std::uint32_t stream_id, ConstByteSpan data) {
  // Rounds up: 70000 bytes need two frames, of 65535 and 4465. The floor of 1 matches the loop,
  // which sends one empty frame for empty data.
  const std::size_t frames = std::max<std::size_t>(1, (data.size() + kMaxFramePayload - 1) / kMaxFramePayload);
  out.reserve(out.size() + data.size() + frames * kFrameHeaderSize);
  do {
    const std::size_t n = std::min(data.size(), kMaxFramePayload);
    append_frame(out, FrameCommand::Push, stream_id, data.first(n));
    data = data.subspan(n);
  } while (!data.empty());
}

std::optional<std::uint8_t> peer_version(ConstByteSpan server_settings) {
  const auto map = parse_string_map(server_settings);
  const auto v = map.find("v");
  if (v == map.end()) return std::nullopt;
  const auto n = parse_signed_decimal(v->second);
  if (!n) return std::nullopt;
  // Only the low eight bits are kept.
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*n));
}

std::string refusal_text(ConstByteSpan synack_payload) { return "remote: " + base::utf8_lossy(synack_payload); }

}  // namespace vexa::proto::anytls
