// The ShadowsocksR protocol plugins: the layer next to the user's data,
// inside the stream cipher. A plugin is chosen by name, made fresh for one
// connection or one UDP session, and driven by the connection types of the
// outbound, which hand it the connection's IV and ids, the random source
// and the clock. Everything here is bytes in, bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/unix_time.hpp"
#include "rt/rand.hpp"

namespace vexa::proto::ssr {

// A plugin's refusal of bytes it was given to encode or decode.
struct ProtocolError {
  std::string message;

  bool operator==(const ProtocolError&) const = default;
};

template <class T = void>
using ProtocolResult = std::expected<T, ProtocolError>;

// What every plugin is made from.
struct ProtocolBase {
  base::Bytes key = {};        // the cipher key (16 bytes for the "none" cipher)
  std::string param = {};      // `protocol-param`, may be empty
  std::uint32_t overhead = 0;  // bytes the layers below (and the plugin) add per packet
};

// What a stream connection tells its plugin about itself.
struct ConnectionIds {
  base::Bytes iv = {};  // the local IV of the stream cipher below
  std::array<std::uint8_t, 4> client_id = {};
  std::uint32_t connection_id = 0;
};

// How far one stream decode into a caller's room went: the input bytes of
// the frames whose payload was placed, and whether it stopped at a whole
// frame whose payload did not fit (else at an unfinished frame or the end).
struct StreamDecode {
  std::size_t used = 0;
  bool room_full = false;
};

class Protocol {
 public:
  virtual ~Protocol() = default;

  virtual std::string debug() const = 0;
  // The configuration name.
  virtual std::string_view name() const = 0;
  // False for a plugin that leaves a stream's bytes as they are: the stream
  // is then not wrapped at all.
  virtual bool frames_stream() const = 0;

  // The connection-free operations. Framed plugins need the connection's
  // context to encode, so their `encode` refuses; `decode` works on a copy
  // and never changes the plugin.
  virtual ProtocolResult<> decode(base::Bytes& out, base::ConstByteSpan data) const = 0;
  virtual ProtocolResult<> encode(base::Bytes& out, base::ConstByteSpan data) const = 0;
  virtual ProtocolResult<base::Bytes> decode_packet(base::ConstByteSpan data) const = 0;
  virtual ProtocolResult<> encode_packet(base::Bytes& out, base::ConstByteSpan data) const = 0;

  // The steps the connection types call, with the plugin as their own.
  // Stream: the connection's ids, once, before any encode or decode.
  virtual void attach(ConnectionIds ids) = 0;
  // The wire bytes of one write (maybe none).
  virtual base::Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) = 0;
  // Places the payload of the whole frames at the front of `in` into `out`,
  // frame after frame while the next one's payload fits what is left, and
  // answers the bytes those frames took; the rest is handed in again with
  // more (and more room). `placed` counts the payload bytes placed, also
  // those of the frames before a refused one. `out` must not overlap `in`.
  virtual ProtocolResult<StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                          std::size_t& placed) = 0;
  // The same appended to `out`, as many frames as `in` holds whole.
  ProtocolResult<std::size_t> decode_stream(base::Bytes& out, base::ConstByteSpan in);
  // One datagram payload from one packet (SOCKS5 address and data), and back.
  virtual ProtocolResult<base::Bytes> encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand& rand) = 0;
  virtual ProtocolResult<base::Bytes> decode_datagram(base::ConstByteSpan datagram) = 0;
};

using ProtocolPtr = std::unique_ptr<Protocol>;

// The plugin of `name` (case-sensitive), `base.overhead` raised by the
// plugin's own overhead first. An unknown name, the empty one included, is
// answered with the name itself.
std::expected<ProtocolPtr, std::string> new_protocol(std::string_view name, ProtocolBase& base, rt::RuntimeRand& rand);

// "protocol {} not supported".
std::string protocol_not_supported(std::string_view name);

// The user id and key of the auth_aes128 and auth_chain plugins, from
// `protocol-param` "<uid>:<key>".
struct UserAuth {
  std::array<std::uint8_t, 4> id = {};
  base::Bytes key = {};
};

// How the key text of the parameter becomes the user key.
enum class UserKeyForm : std::uint8_t {
  Md5,   // its MD5 digest
  Sha1,  // its SHA-1 digest
  Text,  // the text itself; an empty one falls back
};

// A uid of ASCII digits within 32 bits (little-endian) and the key by
// `form`; anything else falls back to 4 random bytes (drawn first, always)
// and a copy of `base_key`.
UserAuth parse_user_auth(std::string_view param, base::ConstByteSpan base_key, UserKeyForm form, rt::RuntimeRand& rand);

// The plugin that changes nothing.
class Origin final : public Protocol {
 public:
  std::string debug() const override { return "Origin"; }
  std::string_view name() const override { return "origin"; }
  bool frames_stream() const override { return false; }
  ProtocolResult<> decode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<> encode(base::Bytes& out, base::ConstByteSpan data) const override;
  ProtocolResult<base::Bytes> decode_packet(base::ConstByteSpan data) const override;
  ProtocolResult<> encode_packet(base::Bytes& out, base::ConstByteSpan data) const override;
  void attach(ConnectionIds) override {}
  base::Bytes encode_stream(base::ConstByteSpan data, rt::RuntimeRand&, const base::WallClock&) override;
  ProtocolResult<StreamDecode> decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                  std::size_t& placed) override;
  ProtocolResult<base::Bytes> encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) override;
  ProtocolResult<base::Bytes> decode_datagram(base::ConstByteSpan datagram) override;
};

// The first bytes of a connection's first write the plugins keep together
// in their opening frame: the destination's SOCKS5 address as its type
// says (30 when it cannot tell).
std::size_t head_size(base::ConstByteSpan data);

}  // namespace vexa::proto::ssr
