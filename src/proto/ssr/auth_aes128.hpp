// auth_aes128_md5 and auth_aes128_sha1: an authentication packet with the
// user id and an AES-128 block of time, ids and lengths, then data packets
// whose length and body carry truncated HMACs keyed with the user key and a
// per-packet counter. Datagrams carry the user id and a 4-byte HMAC.
#pragma once

#include <array>

#include "crypto/hmac.hpp"
#include "proto/ssr/plugin_keys.hpp"
#include "proto/ssr/protocol.hpp"

namespace vexa::proto::ssr {

enum class AuthAes128Hash : std::uint8_t { Sha1 = 0, Md5 = 1 };

class AuthAes128 final : public Protocol {
 public:
  // `base` with the plugin's overhead in; the user id and key from its
  // parameter (four random bytes drawn first).
  AuthAes128(AuthAes128Hash variant, ProtocolBase base, rt::RuntimeRand& rand);

  std::string debug() const override;
  std::string_view name() const override;
  bool frames_stream() const override { return true; }
  ProtocolResult<> decode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<> encode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<base::Bytes> decode_packet(base::ConstByteSpan data) const override;
  ProtocolResult<> encode_packet(base::Bytes& out, base::ConstByteSpan data) const override;

  void attach(ConnectionIds ids) override { ids_ = std::move(ids); }
  base::Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) override;
  ProtocolResult<StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                  std::size_t& placed) override;
  ProtocolResult<base::Bytes> encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) override;
  ProtocolResult<base::Bytes> decode_datagram(base::ConstByteSpan datagram) override;

  const UserAuth& user() const { return user_; }

 private:
  // The whole tag (MD5's in the first 16 bytes); packets take prefixes.
  using Tag = std::array<std::uint8_t, 20>;
  Tag mac(base::ConstByteSpan key, base::ConstByteSpan message) const;
  // A packet's key, absorbed once for the MACs of its head and of itself.
  crypto::BlockHmac packet_macs(base::ConstByteSpan key) const;
  static Tag mac(const crypto::BlockHmac& key, base::ConstByteSpan message);
  std::size_t push_auth_packet(base::Bytes& out, base::ConstByteSpan data, rt::RuntimeRand& rand,
                               const base::WallClock& clock) const;
  void pack_data(base::Bytes& out, base::ConstByteSpan payload, base::ConstByteSpan padding);
  std::size_t rnd_data_len(std::size_t left, std::size_t whole, rt::RuntimeRand& rand) const;

  ProtocolBase base_;
  AuthAes128Hash variant_;
  UserAuth user_;
  ConnectionIds ids_;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
  CounterKey packet_key_;
};

}  // namespace vexa::proto::ssr
