/*
 * Chooses a protocol plugin by name, reads the user credentials out of `protocol-param`, and
 * implements the plugin that passes bytes through. new_protocol finds the name in one table,
 * raises the overhead and only then runs the factory, so the plugin is built from the raised
 * figure. Protocol::decode_stream adapts the fixed-room decode_stream_into of a plugin to a
 * growing buffer.
 */
#include "proto/ssr/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "base/wire.hpp"
#include "proto/ssr/auth_aes128.hpp"
#include "proto/ssr/auth_chain.hpp"
#include "proto/ssr/auth_sha1_v4.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_keys.hpp"

namespace vexa::proto::ssr {

namespace {

using MakeProtocol = ProtocolPtr (*)(const ProtocolBase& base, rt::RuntimeRand& rand);

// A table row: the exact configuration name, the bytes added to ProtocolBase::overhead, and the
// factory. The factories capture nothing, so they convert to plain function pointers and the table
// can be constexpr.
struct ProtocolKind {
  std::string_view name;
  std::uint32_t overhead;
  MakeProtocol make;
};

constexpr ProtocolKind kProtocols[] = {
    {"origin", 0, [](const ProtocolBase&, rt::RuntimeRand&) -> ProtocolPtr { return std::make_unique<Origin>(); }},
    {"auth_sha1_v4", 7,
     [](const ProtocolBase& b, rt::RuntimeRand&) -> ProtocolPtr { return std::make_unique<AuthSha1V4>(b); }},
    {"auth_aes128_md5", 9,
     [](const ProtocolBase& b, rt::RuntimeRand& r) -> ProtocolPtr {
       return std::make_unique<AuthAes128>(AuthAes128Hash::Md5, b, r);
     }},
    {"auth_aes128_sha1", 9,
     [](const ProtocolBase& b, rt::RuntimeRand& r) -> ProtocolPtr {
       return std::make_unique<AuthAes128>(AuthAes128Hash::Sha1, b, r);
     }},
    {"auth_chain_a", 4,
     [](const ProtocolBase& b, rt::RuntimeRand& r) -> ProtocolPtr {
       return std::make_unique<AuthChain>(AuthChainVariant::A, b, r);
     }},
    {"auth_chain_b", 4,
     [](const ProtocolBase& b, rt::RuntimeRand& r) -> ProtocolPtr {
       return std::make_unique<AuthChain>(AuthChainVariant::B, b, r);
     }},
};

// A decimal u32 of digits alone: no sign, no blanks, no overflow.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not prove the range: 4294967296 passes the test above, and from_chars then
  // reports it as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<ProtocolPtr, std::string> new_protocol(std::string_view name, ProtocolBase& base, rt::RuntimeRand& rand) {
  const auto* kind =
      std::find_if(std::begin(kProtocols), std::end(kProtocols), [&](const ProtocolKind& k) { return k.name == name; });
  if (kind == std::end(kProtocols)) return std::unexpected(std::string(name));
  // This changes the caller's object, so a second call with the same `base` adds on top of the
  // first. Starting from 4, auth_aes128_md5 leaves 13.
  base.overhead += kind->overhead;
  return kind->make(base, rand);
}

std::string protocol_not_supported(std::string_view name) { return "protocol " + std::string(name) + " not supported"; }

UserAuth parse_user_auth(std::string_view param, base::ConstByteSpan base_key, UserKeyForm form,
                         rt::RuntimeRand& rand) {
  UserAuth fallback;
  // Drawn before `param` is looked at, so the random source advances by the same amount whether or
  // not the parameter parses.
  rand.fill_bytes(fallback.id);
  fallback.key.assign(base_key.begin(), base_key.end());

  const std::size_t colon = param.find(':');
  if (colon == std::string_view::npos) return fallback;
  const auto uid = parse_uid(param.substr(0, colon));
  if (!uid) return fallback;
  std::string_view key_text = param.substr(colon + 1);
  // Anything after a second colon is dropped: "7:secret:x" gives the key text "secret". Without
  // one, find returns npos and substr keeps the whole text.
  key_text = key_text.substr(0, key_text.find(':'));
  const base::ConstByteSpan key_bytes = base::text_bytes(key_text);

  UserAuth auth;
  // A uid of 258 is stored as 02 01 00 00.
  base::wire::store_le32(auth.id, *uid);
  switch (form) {
    // The flag picks the hash: true for MD5, false for SHA-1. An empty key text is hashed like any
    // other here.
    case UserKeyForm::Md5: auth.key = digest(true, key_bytes); break;
    case UserKeyForm::Sha1: auth.key = digest(false, key_bytes); break;
    case UserKeyForm::Text:
      // The parsed uid is given up together with the key, so the id and key returned always come
      // from the same source.
      if (key_text.empty()) return fallback;
      auth.key.assign(key_bytes.begin(), key_bytes.end());
      break;
  }
  return auth;
}

std::size_t head_size(base::ConstByteSpan data) {
  if (data.size() < 2) return 30;
  // Only the low three bits give the address type. IPv4 takes 1 + 4 + 2 bytes and IPv6 1 + 16 + 2;
  // a domain adds its length byte, so an 11-byte name gives 15. The result can exceed data.size(),
  // so callers must bound it before slicing.
  switch (data[0] & 7) {
    case 1: return 7;
    case 4: return 19;
    case 3: return std::size_t{data[1]} + 4;
    default: return 30;
  }
}

ProtocolResult<std::size_t> Protocol::decode_stream(base::Bytes& out, base::ConstByteSpan in) {
  // A frame's payload is never longer than the frame: the room of all of
  // `in` takes every whole frame in it.
  const std::size_t before = out.size();
  // `in` must not view `out`, since this resize may move the storage.
  out.resize(before + in.size());
  std::size_t placed = 0;
  auto progress = decode_stream_into(base::ByteSpan(out).subspan(before), in, placed);
  // Trimmed before the error is looked at, so payloads of the frames ahead of a refused one stay
  // in `out` and no unused room is left behind them.
  out.resize(before + placed);
  if (!progress) return std::unexpected(std::move(progress.error()));
  return progress->used;
}

ProtocolResult<> Origin::decode(base::Bytes& out, base::ConstByteSpan data) const {
  append(out, data);
  return {};
}

// Plain bytes need no connection context, so this succeeds where a framed plugin has to refuse.
ProtocolResult<> Origin::encode(base::Bytes& out, base::ConstByteSpan data) const {
  append(out, data);
  return {};
}

ProtocolResult<base::Bytes> Origin::decode_packet(base::ConstByteSpan data) const {
  return base::Bytes(data.begin(), data.end());
}

ProtocolResult<> Origin::encode_packet(base::Bytes& out, base::ConstByteSpan data) const {
  append(out, data);
  return {};
}

base::Bytes Origin::encode_stream(base::ConstByteSpan data, rt::RuntimeRand&, const base::WallClock&) {
  return base::Bytes(data.begin(), data.end());
}

ProtocolResult<StreamDecode> Origin::decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                        std::size_t& placed) {
  // With no frames to keep whole, the input may be cut anywhere: 10 bytes into room for 4 places 4
  // and reports the room as full.
  return pass_through(out, in, placed);
}

ProtocolResult<base::Bytes> Origin::encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) {
  return base::Bytes(packet.begin(), packet.end());
}

ProtocolResult<base::Bytes> Origin::decode_datagram(base::ConstByteSpan datagram) {
  return base::Bytes(datagram.begin(), datagram.end());
}

}  // namespace vexa::proto::ssr
