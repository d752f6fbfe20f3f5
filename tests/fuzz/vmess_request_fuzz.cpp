// Fuzz target of the VMess server's request opener: the input is the
// plaintext of a request header (any bytes, any length up to what the
// length field carries), sealed here under the right user's keys behind a
// fresh AuthID, with one byte of the sealed form optionally flipped. The
// opener either refuses it or gives fields that lie inside the plaintext:
// an address of its type's length, a checksum that held.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/fnv.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "fuzz_check.hpp"
#include "proto/vmess/auth_id.hpp"
#include "proto/vmess/header.hpp"
#include "proto/vmess/kdf.hpp"

namespace {

namespace vm = vexa::proto::vmess;
using vexa::base::Bytes;
using vexa::fuzz::check;

constexpr std::uint64_t kNow = 1'700'000'000;

void seal_into(Bytes& out, const vm::Key16& key, const std::array<std::uint8_t, 12>& nonce, const Bytes& plain,
               const vm::AuthId& aad) {
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + 16);
  auto ctx = vexa::crypto::AeadContext::create(vexa::crypto::AeadAlgorithm::Aes128Gcm, key);
  check(ctx.has_value() && ctx->seal_in_place(nonce, vexa::base::ByteSpan(out).subspan(at), aad));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t flip_at = data[1];
  Bytes plain(data + 2, data + size);
  // Mostly a checksum that holds, so the field checks behind it are met.
  if ((mode & 1) == 0 && plain.size() >= 4) {
    const auto body = vexa::base::ConstByteSpan(plain).first(plain.size() - 4);
    vexa::base::wire::store_be32(vexa::base::ByteSpan(plain).last(4), vexa::base::fnv1a32(body));
  }
  const vm::CommandKey key = vm::cmd_key("fuzz");
  const std::array<std::uint8_t, 4> rnd{1, 2, 3, 4};
  const std::array<std::uint8_t, 8> nonce{9, 8, 7, 6, 5, 4, 3, 2};
  const vm::AuthId auth_id = vm::make_auth_id(key, kNow, rnd);
  const auto lab = [](std::string_view l) { return vexa::base::text_bytes(l); };
  Bytes wire(auth_id.begin(), auth_id.end());
  Bytes length(2);
  vexa::base::wire::store_be16(length, static_cast<std::uint16_t>(plain.size()));
  seal_into(wire, vm::kdf16(key, {lab(vm::label::kHeaderLengthKey), auth_id, nonce}),
            vm::kdf12(key, {lab(vm::label::kHeaderLengthNonce), auth_id, nonce}), length, auth_id);
  wire.insert(wire.end(), nonce.begin(), nonce.end());
  seal_into(wire, vm::kdf16(key, {lab(vm::label::kHeaderKey), auth_id, nonce}),
            vm::kdf12(key, {lab(vm::label::kHeaderNonce), auth_id, nonce}), plain, auth_id);
  const bool flipped = (mode & 2) != 0;
  if (flipped) wire[flip_at % wire.size()] ^= 0x80;

  const vm::CommandKey keys[] = {vm::cmd_key("other"), key};
  vm::AuthIdChecker checker(keys);
  auto prelude = vm::open_request_prelude(std::span<const std::uint8_t, vm::kRequestPreludeLen>(wire.data(), 42),
                                          checker, keys, kNow);
  if (!prelude) return 0;
  check(prelude->user == 1);
  if (prelude->sealed_len != wire.size() - 42) {
    check(flipped);
    return 0;
  }
  auto opened = vm::open_request_body(keys[prelude->user], *prelude, vexa::base::ByteSpan(wire).subspan(42));
  if (!opened) return 0;
  check(!flipped);  // a flipped byte never passes both tags
  const auto& t = opened->target;
  if (opened->command != vm::Command::Mux) {
    const std::size_t want = t.type == vm::AddressType::Ipv4   ? 4
                             : t.type == vm::AddressType::Ipv6 ? 16
                                                               : std::size_t{1} + t.address.at(0);
    check(t.address.size() == want);
    check(t.address.size() < plain.size());
  }
  return 0;
}
