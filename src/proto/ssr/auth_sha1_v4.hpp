// auth_sha1_v4: every write in checksummed frames with random padding, the
// first behind an authentication frame with the time, the ids and an
// HMAC-SHA1 keyed with the IV and the cipher key. Datagrams pass as they are.
#pragma once

#include "proto/ssr/protocol.hpp"

namespace vexa::proto::ssr {

class AuthSha1V4 final : public Protocol {
 public:
  explicit AuthSha1V4(ProtocolBase base) : base_(std::move(base)) {}

  std::string debug() const override;
  std::string_view name() const override { return "auth_sha1_v4"; }
  bool frames_stream() const override { return true; }
  ProtocolResult<> decode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<> encode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<base::Bytes> decode_packet(base::ConstByteSpan data) const override;
  ProtocolResult<> encode_packet(base::Bytes& out, base::ConstByteSpan data) const override;

  void attach(ConnectionIds ids) override { ids_ = std::move(ids); }
  base::Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) override;
  // Whole frames; a frame refused for its length or its Adler-32 turns the
  // plugin to passing bytes through, one refused for its CRC does not.
  ProtocolResult<StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                  std::size_t& placed) override;
  ProtocolResult<base::Bytes> encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) override;
  ProtocolResult<base::Bytes> decode_datagram(base::ConstByteSpan datagram) override;

 private:
  // Answers how many bytes of `data` the frame carries.
  std::size_t push_auth_frame(base::Bytes& out, base::ConstByteSpan data, rt::RuntimeRand& rand,
                              const base::WallClock& clock) const;

  ProtocolBase base_;
  ConnectionIds ids_;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
};

}  // namespace vexa::proto::ssr
