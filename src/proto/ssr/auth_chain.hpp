// auth_chain_a and auth_chain_b: a 36-byte authentication header, then
// packets whose length is masked with the previous packet's HMAC, whose
// payload is RC4 under a key from the header and hidden inside padding
// both peers compute, and which end in two bytes of a chained HMAC-MD5.
// Each datagram is RC4 under a key from its own random tag. The client's
// half only: encoding goes to the server, decoding comes from it.
#pragma once

#include <array>
#include <optional>

#include "crypto/rc4.hpp"
#include "proto/ssr/plugin_keys.hpp"
#include "proto/ssr/protocol.hpp"
#include "proto/ssr/xorshift.hpp"

namespace vexa::proto::ssr {

class AuthChain final : public Protocol {
 public:
  AuthChain(AuthChainVariant variant, ProtocolBase base, rt::RuntimeRand& rand);

  std::string debug() const override;
  std::string_view name() const override;
  bool frames_stream() const override { return true; }
  ProtocolResult<> decode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<> encode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<base::Bytes> decode_packet(base::ConstByteSpan data) const override;
  ProtocolResult<> encode_packet(base::Bytes& out, base::ConstByteSpan data) const override;

  // Also builds auth_chain_b's size tables from the key.
  void attach(ConnectionIds ids) override;
  base::Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) override;
  // Decoding needs the keys the first encode made: before it, five bytes
  // or more are refused.
  ProtocolResult<StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                  std::size_t& placed) override;
  ProtocolResult<base::Bytes> encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand& rand) override;
  ProtocolResult<base::Bytes> decode_datagram(base::ConstByteSpan datagram) override;

  const UserAuth& user() const { return user_; }

 private:
  using Hash = std::array<std::uint8_t, 16>;

  void pack_auth_data(base::Bytes& out, rt::RuntimeRand& rand, const base::WallClock& clock);
  void pack_data(base::Bytes& out, base::ConstByteSpan payload, rt::RuntimeRand& rand);
  // The packet `f` (`len` payload bytes, unpadded) and the `N - 1` after
  // it, each taken to be of its length, checked and deciphered side by
  // side into `landed` (room for the `N` payloads): the packets taken (1 to
  // `N`, as far as each proved to be what was taken), or the first one's
  // refusal.
  template <std::size_t N>
  ProtocolResult<std::size_t> decode_unpadded_run(base::ConstByteSpan f, std::size_t len, base::ByteSpan landed);
  // The run above, as many packets side by side as `whole` (at least two)
  // and the processor make worth it.
  ProtocolResult<std::size_t> decode_widest_run(base::ConstByteSpan f, std::size_t len, std::size_t whole,
                                                base::ByteSpan landed);
  // XORs into the front of `data` the keystream drawn ahead for it: the
  // bytes it covered.
  std::size_t take_keystream_ahead(base::ByteSpan data);

  ProtocolBase base_;
  AuthChainVariant variant_;
  ConnectionIds ids_;
  UserAuth user_;
  Hash last_client_hash_ = {};
  Hash last_server_hash_ = {};
  std::optional<crypto::Rc4> encrypter_;
  std::optional<crypto::Rc4> decrypter_;
  // Keystream already drawn from decrypter_ for server bytes not yet read
  // (under packets of a run that proved not to be the ones taken), from
  // ahead_pos_ on.
  base::Bytes keystream_ahead_;
  std::size_t ahead_pos_ = 0;
  XorShift128Plus random_client_;
  XorShift128Plus random_server_;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
  bool has_sent_header_ = false;
  bool raw_trans_ = false;
  DataSizeLists tables_;
  std::uint32_t enc_time_ = 0;
  CounterKey packet_key_;
  // The MAC keys of a run of long server packets worked side by side.
  std::array<CounterKey, crypto::Rc4::kHmacMd5MaxLanes> run_keys_;
};

}  // namespace vexa::proto::ssr
