// Fuzz target of the Shadowsocks stream readers (classic and 2022): the
// input is a script of what a hostile server sends, sealed here under the
// right key, so the readers meet well-formed ciphertext carrying any
// length field (zero, the top bits set, longer than what follows), tags
// broken on purpose and streams cut anywhere. Every frame opened lies
// within the bytes given, the payloads are exactly those sealed up to the
// first fault, and a refusal is one of the readers' own texts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aead.hpp"
#include "fuzz_check.hpp"
#include "proto/shadowsocks/aead_codec.hpp"
#include "proto/shadowsocks/ss2022_codec.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using vexa::base::Bytes;
using vexa::fuzz::check;

struct Sealer {
  vexa::crypto::AeadContext ctx;
  ss::Nonce nonce{};

  void seal_into(Bytes& out, Bytes plain, bool break_tag) {
    const std::size_t at = out.size();
    out.insert(out.end(), plain.begin(), plain.end());
    out.resize(out.size() + ss::kTagLen);
    check(ctx.seal_in_place(nonce, vexa::base::ByteSpan(out).subspan(at)));
    ss::increment_nonce(nonce);
    if (break_tag) out.back() ^= 1;
  }
};

Sealer sealer_for(const ss::MethodKeys& keys, const Bytes& salt) {
  Bytes sub(keys.key_len());
  if (keys.is_2022()) {
    ss::session_subkey_2022(*keys.master, salt, sub);
  } else {
    auto derived = ss::derive_subkey(keys.method, *keys.master, salt);
    check(derived.has_value());
    sub = *derived;
  }
  auto ctx = vexa::crypto::AeadContext::create(static_cast<vexa::crypto::AeadAlgorithm>(keys.kind), sub);
  check(ctx.has_value());
  return Sealer{std::move(*ctx)};
}

// Records of the script: two bytes of length field, a flag byte (bit 0:
// break the length's tag, bit 1: the payload's, bits 2-7: how many payload
// bytes follow, from the script), then those bytes. What the reader should
// give: the payloads sealed before the first fault.
struct Script {
  Bytes wire;
  std::vector<std::string> payloads;
  bool faulty = false;
};

void add_records(Script& s, Sealer& sealer, const std::uint8_t* data, std::size_t size, std::uint16_t mask,
                 bool zero_ok) {
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint16_t field = static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]);
    const std::uint8_t flags = data[i + 2];
    i += 3;
    const std::size_t len = field & mask;
    // The payload: script bytes, then a fill, as long as the field says.
    Bytes payload(len, static_cast<std::uint8_t>(flags));
    const std::size_t from_script = std::min<std::size_t>({len, std::size_t{flags} >> 2, size - i});
    std::copy_n(data + i, from_script, payload.begin());
    i += from_script;
    sealer.seal_into(s.wire, {static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)}, flags & 1);
    sealer.seal_into(s.wire, payload, flags & 2);
    if (!s.faulty && ((flags & 1) || (len == 0 && !zero_ok))) s.faulty = true;
    if (!s.faulty && (flags & 2)) s.faulty = true;
    if (!s.faulty && len > 0) s.payloads.emplace_back(payload.begin(), payload.end());
  }
}

template <class Codec>
void read_back(Codec& codec, const Script& s, std::size_t cut, const std::vector<std::string_view>& texts) {
  Bytes wire(s.wire.begin(), s.wire.begin() + static_cast<std::ptrdiff_t>(std::min(cut, s.wire.size())));
  std::size_t at = 0;
  std::vector<std::string> got;
  for (;;) {
    auto o = codec.open(vexa::base::ByteSpan(wire).subspan(at));
    if (!o) {
      const std::string text = o.error().message();
      bool known = false;
      for (auto t : texts) known = known || text == t;
      check(known);
      check(s.faulty);
      break;
    }
    if (o->frame_len == 0) break;
    check(o->frame_len <= wire.size() - at);
    check(o->payload_offset + o->payload_len <= o->frame_len);
    if (o->payload_len > 0)
      got.emplace_back(reinterpret_cast<const char*>(wire.data() + at + o->payload_offset), o->payload_len);
    at += o->frame_len;
  }
  check(got.size() <= s.payloads.size());
  for (std::size_t k = 0; k < got.size(); ++k) check(got[k] == s.payloads[k]);
  if (cut >= s.wire.size() && !s.faulty) check(got.size() == s.payloads.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool new_form = data[0] & 1;
  // Where the stream is cut, from the end: 0 keeps it whole.
  const std::size_t cut_back = std::size_t{data[1]} << 8 | data[2];
  data += 3;
  size -= 3;
  if (!new_form) {
    static const auto keys = *ss::method_keys("chacha20-ietf-poly1305", "pw");
    const Bytes salt(32, 0x11);
    Script s{salt};
    Sealer sealer = sealer_for(*keys, salt);
    add_records(s, sealer, data, size, 0x3FFF, false);
    auto codec = ss::AeadChunkCodec::create(keys, Bytes(32), {});
    check(codec.has_value());
    read_back(*codec, s, s.wire.size() - std::min(cut_back, s.wire.size()),
              {"ss aead conn: AEAD seal/open 失败", "ss aead conn: 非法的零长度块"});
    return 0;
  }
  static const auto keys = *ss::method_keys("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  const Bytes request_salt(16, 0x22);
  const Bytes salt(16, 0x33);
  Script s{salt};
  Sealer sealer = sealer_for(*keys, salt);
  // The response header: its type and the first chunk's length come from
  // the script's first record, the echo is right.
  Bytes header(1 + 8, 0);
  header[0] = size > 0 && (data[0] & 0x80) ? 0 : 1;
  header.insert(header.end(), request_salt.begin(), request_salt.end());
  header.push_back(0);
  header.push_back(0);
  sealer.seal_into(s.wire, header, false);
  sealer.seal_into(s.wire, {}, false);
  if (header[0] != 1) s.faulty = true;
  add_records(s, sealer, data, size, 0xFFFF, true);
  auto codec = ss::Ss2022Codec::create(keys, request_salt, {1, 127, 0, 0, 1, 0, 80}, 0, 1);
  check(codec.has_value());
  read_back(*codec, s, s.wire.size() - std::min(cut_back, s.wire.size()),
            {"ss2022 conn: AEAD seal/open 失败", "ss2022: 响应头类型应为 1，得 0"});
  return 0;
}
