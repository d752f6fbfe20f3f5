// Fuzz target of the VMess client's reading side: the response header and
// the chunk reader behind it. The input is a script of what a hostile
// server sends, sealed here under the right keys, so the reader meets
// well-formed ciphertext carrying any length field, response payloads of
// any length and content, tags broken on purpose and streams cut anywhere.
// Every frame opened lies within the bytes given, the payloads are exactly
// those sealed up to the first fault, and a refusal is one of the reader's
// own texts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "fuzz_check.hpp"
#include "proto/vmess/chunk.hpp"
#include "proto/vmess/header.hpp"
#include "proto/vmess/kdf.hpp"

namespace {

namespace vm = vexa::proto::vmess;
using vexa::base::Bytes;
using vexa::fuzz::check;

constexpr std::uint8_t kAuth = 0x42;

vm::Key16 key_of(std::uint8_t v) {
  vm::Key16 k{};
  k.fill(v);
  return k;
}

void gcm_seal_into(Bytes& out, const vm::Key16& key, const std::array<std::uint8_t, 12>& nonce, Bytes plain,
                   bool break_tag) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + 16);
  auto ctx = vexa::crypto::AeadContext::create(vexa::crypto::AeadAlgorithm::Aes128Gcm, key);
  check(ctx.has_value() && ctx->seal_in_place(nonce, vexa::base::ByteSpan(out).subspan(at)));
  if (break_tag) out.back() ^= 1;
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint8_t mode = in.u8();
  const vm::Security security = mode % 3 == 0   ? vm::Security::Aes128Gcm
                                : mode % 3 == 1 ? vm::Security::Chacha20Poly1305
                                                : vm::Security::None;
  const vm::Key16 rkey = key_of(7), riv = key_of(9), body_key = key_of(11), body_iv = key_of(13);
  Bytes wire;
  bool faulted = false;
  // The response header: by default the right one, else a payload of the
  // script's length and content, or a broken tag.
  if ((mode & 0x08) == 0) {
    const auto h = vm::seal_response_header(rkey, riv, kAuth, 1);
    wire.assign(h.begin(), h.end());
  } else {
    const std::uint16_t announced = static_cast<std::uint16_t>((in.u8() << 8) | in.u8());
    Bytes length(2);
    vexa::base::wire::store_be16(length, announced);
    gcm_seal_into(wire, vm::kdf16(rkey, {vexa::base::text_bytes(vm::label::kResponseLengthKey)}),
                  vm::kdf12(riv, {vexa::base::text_bytes(vm::label::kResponseLengthIv)}), length, mode & 0x10);
    Bytes payload(std::min<std::size_t>(announced, 64));
    for (auto& b : payload) b = in.u8();
    gcm_seal_into(wire, vm::kdf16(rkey, {vexa::base::text_bytes(vm::label::kResponseKey)}),
                  vm::kdf12(riv, {vexa::base::text_bytes(vm::label::kResponseIv)}), payload, mode & 0x20);
    const bool valid =
        (mode & 0x30) == 0 && announced == payload.size() && announced >= 4 && payload[0] == kAuth && payload[2] == 0;
    faulted = !valid;
  }
  // Chunks: two bytes of length, a flag byte (bit 0: break the tag, bit 1:
  // write the length field raw with that many raw bytes behind it).
  auto cipher = vm::chunk_cipher(security, body_key, body_iv);
  check(cipher.has_value());
  std::vector<Bytes> sent;
  while (in.n >= 3) {
    const std::uint16_t len = static_cast<std::uint16_t>((in.u8() << 8) | in.u8());
    const std::uint8_t flags = in.u8();
    if (flags & 0x02) {
      Bytes field(2);
      vexa::base::wire::store_be16(field, len);
      wire.insert(wire.end(), field.begin(), field.end());
      for (std::size_t i = 0; i < std::min<std::size_t>(len, 64) && in.n > 0; ++i) wire.push_back(in.u8());
      faulted = true;
      continue;
    }
    const std::size_t n = len % (vm::kMaxAeadPiece + 1);
    Bytes plain(n, static_cast<std::uint8_t>(len));
    Bytes field(2);
    vexa::base::wire::store_be16(field, static_cast<std::uint16_t>(n + cipher->overhead()));
    wire.insert(wire.end(), field.begin(), field.end());
    const std::size_t at = wire.size();
    wire.insert(wire.end(), plain.begin(), plain.end());
    wire.resize(wire.size() + cipher->overhead());
    std::array<std::uint8_t, 16> tag{};
    cipher->seal(vexa::base::ByteSpan(wire).subspan(at, n), tag);
    std::copy(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(cipher->overhead()),
              wire.begin() + static_cast<std::ptrdiff_t>(at + n));
    if ((flags & 0x01) && cipher->sealed()) {
      wire.back() ^= 1;
      faulted = true;
    }
    if (!faulted && n > 0) sent.push_back(plain);
  }

  // Read it as FramedStream would: whole frames from a growing window,
  // opened in place or (bit 6) into a reader's buffer of the size bit 7
  // picks, one that takes any chunk or one that takes only small ones.
  const bool into_reader = (mode & 0x40) != 0;
  Bytes reader_buffer((mode & 0x80) != 0 ? vm::kMaxChunkLen : 100);
  auto read_cipher = vm::chunk_cipher(security, body_key, body_iv);
  check(read_cipher.has_value());
  vm::ChunkCodec codec = vm::ChunkCodec::client(vm::ChunkCipher::none(), std::move(*read_cipher), rkey, riv, kAuth);
  std::vector<Bytes> got;
  vexa::base::ByteSpan rest(wire);
  while (!rest.empty()) {
    const std::size_t window = std::min(rest.size(), codec.max_frame());
    const std::size_t ahead = codec.payload_ahead(rest.first(window));
    auto opened = into_reader ? codec.open_into(rest.first(window), reader_buffer) : codec.open(rest.first(window));
    if (!opened) {
      const std::string text = opened.error().message();
      static const char* const known[] = {
          "length block GCM open failed", "payload block GCM open failed",     "unexpected buffer length",
          "unexpected response header",   "dynamic port is not supported now", "vmess conn: aead open failed",
      };
      const bool listed = std::find(std::begin(known), std::end(known), text) != std::end(known) ||
                          text.starts_with("vmess conn: buffer is larger than standard: ");
      check(listed);
      check(faulted);
      break;
    }
    if (opened->frame_len == 0) break;
    check(opened->frame_len <= window);
    check(opened->payload_len <= vm::kMaxChunkLen);
    check(!opened->into || (into_reader && opened->payload_len == ahead && ahead <= reader_buffer.size()));
    if (opened->into) {
      got.emplace_back(reader_buffer.begin(), reader_buffer.begin() + static_cast<std::ptrdiff_t>(opened->payload_len));
    } else {
      check(opened->payload_offset + opened->payload_len <= opened->frame_len);
      if (opened->payload_len > 0)
        got.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(opened->payload_offset),
                         rest.begin() + static_cast<std::ptrdiff_t>(opened->payload_offset + opened->payload_len));
    }
    rest = rest.subspan(opened->frame_len);
  }
  // What was sealed before the first fault arrives, in order and whole.
  check(got.size() >= sent.size());
  check(std::equal(sent.begin(), sent.end(), got.begin()));
  return 0;
}
