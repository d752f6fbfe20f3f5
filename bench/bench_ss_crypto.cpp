// bench-ss-crypto: what the Shadowsocks ciphers of src/crypto cost against
// OpenSSL's EVP used bare on the same buffers.
//
//   (a) in-place seal and open of 1 KiB, 16383 and 32734 bytes (the chunk
//       sizes of the classic and the 2022 streams) per AEAD, against a
//       pre-keyed EVP context given the nonce per call: throughput >= 0.95x;
//       2030 bytes (v2ray's VMess chunks) and 16 KiB printed beside them,
//       which is where our own AES-GCM (on processors with VAES) and
//       ChaCha20 keystream (with AVX-512) are weighed against the library's
//   (b) session keying (a context made from a subkey, then dropped) against
//       a bare EVP context new + key set-up + free: <= 3x the time
//   (c) BLAKE3 key derivation of 48 and 64 bytes of key material (the 2022
//       subkeys) under a context hashed once, against EVP SHA-256 of the
//       same bytes: <= 1.0x the time
//   (d) XChaCha20-Poly1305 of 1200 bytes (a 2022 datagram) on a context
//       kept under its key, as a datagram session keeps it, against EVP
//       ChaCha20-Poly1305 of 1200 bytes: <= 1.2x the time; the one-shot
//       call is printed beside it
//
// Each figure is the best of many short batches, the two sides taken in
// turn so a change of clock speed or load hits both. The last line names the worst ratio.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_aead.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "crypto/chacha.hpp"
#include "crypto/sodium.hpp"
#include "paired_timing.hpp"
#include "verdicts.hpp"

namespace {

using namespace vexa;
using Clock = std::chrono::steady_clock;
using bench::ns_per_call;

constexpr int kRounds = 9;

template <typename Ours, typename Bare>
std::pair<double, double> compare(int calls, Ours&& ours, Bare&& bare) {
  return bench::compare_best(calls, kRounds, ours, bare);
}

// The nonce counter of the streams, so each call sees a new nonce as a
// connection's does.
void bump(std::array<std::uint8_t, crypto::kAeadNonceLen>& nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

struct Algorithm {
  crypto::AeadAlgorithm algorithm;
  const char* name;
  const char* evp_name;
};

constexpr std::array<Algorithm, 3> kAlgorithms{{
    {crypto::AeadAlgorithm::Aes128Gcm, "aes-128-gcm", "AES-128-GCM"},
    {crypto::AeadAlgorithm::Aes256Gcm, "aes-256-gcm", "AES-256-GCM"},
    {crypto::AeadAlgorithm::ChaCha20Poly1305, "chacha20-poly1305", "ChaCha20-Poly1305"},
}};

using bench::BareAead;

int failures = 0;
void must(bool ok, const char* what) {
  if (!ok && failures++ == 0) std::printf("FAILED: %s\n", what);
}

// Busy work until the core has left its idle clock, so the first figure is
// taken at the speed of the others.
void spin_up() {
  std::uint32_t x = 1;
  const auto until = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 1664525u + 1013904223u;
  }
  if (x == 0) std::printf("\n");
}

}  // namespace

int main() {
  bench::Verdicts verdicts;
  std::vector<std::uint8_t> key(32, 0x5a);
  spin_up();

  std::printf("(a) in-place seal/open, ns per call (ours / bare EVP)\n");
  for (const Algorithm& a : kAlgorithms) {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, a.evp_name, nullptr);
    const std::size_t key_len = crypto::aead_key_len(a.algorithm);
    auto ours = crypto::AeadContext::create(a.algorithm, base::ConstByteSpan(key).first(key_len));
    BareAead bare(cipher, key.data());
    for (std::size_t size :
         {std::size_t{1024}, std::size_t{2030}, std::size_t{16383}, std::size_t{16384}, std::size_t{32734}}) {
      std::vector<std::uint8_t> buf(size + crypto::kAeadTagLen, 0x33);
      std::array<std::uint8_t, crypto::kAeadNonceLen> nonce{};
      const int calls = static_cast<int>(std::max<std::size_t>(200, (64u << 20) / size / 8));
      const auto seal = compare(
          calls,
          [&] {
            bump(nonce);
            must(ours->seal_in_place(nonce, buf), "seal");
          },
          [&] {
            bump(nonce);
            must(bare.seal(nonce.data(), buf.data(), static_cast<int>(size)), "bare seal");
          });
      // Open what was sealed under one fixed nonce, so every call passes.
      std::array<std::uint8_t, crypto::kAeadNonceLen> fixed{};
      std::vector<std::uint8_t> sealed(size + crypto::kAeadTagLen, 0x44);
      must(ours->seal_in_place(fixed, sealed), "seal for open");
      const auto open = compare(
          calls,
          [&] {
            buf = sealed;
            must(ours->open_in_place(fixed, buf), "open");
          },
          [&] {
            buf = sealed;
            must(bare.open(fixed.data(), buf.data(), static_cast<int>(size)), "bare open");
          });
      std::printf("  %-18s %5zu B  seal %8.0f / %8.0f  open %8.0f / %8.0f\n", a.name, size, seal.first, seal.second,
                  open.first, open.second);
      if (size == 2030 || size == 16384) {
        std::printf("  %-18s %5zu B  ours / EVP throughput: seal %.2fx, open %.2fx\n", a.name, size,
                    seal.second / seal.first, open.second / open.first);
        continue;
      }
      const std::string what = std::string(a.name) + " " + std::to_string(size) + " B";
      verdicts.check("seal throughput vs EVP, " + what, seal.second / seal.first, 0.95, true);
      verdicts.check("open throughput vs EVP, " + what, open.second / open.first, 0.95, true);
    }
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(cipher));
  }

  std::printf("(b) session keying, ns per context (ours / bare EVP)\n");
  for (const Algorithm& a : kAlgorithms) {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, a.evp_name, nullptr);
    const std::size_t key_len = crypto::aead_key_len(a.algorithm);
    const auto keying = compare(
        20000,
        [&] {
          auto ctx = crypto::AeadContext::create(a.algorithm, base::ConstByteSpan(key).first(key_len));
          must(ctx.has_value(), "create");
        },
        [&] {
          EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
          must(EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) == 1, "bare key");
          EVP_CIPHER_CTX_free(ctx);
        });
    std::printf("  %-18s %8.0f / %8.0f\n", a.name, keying.first, keying.second);
    verdicts.check(std::string("keying time vs EVP, ") + a.name, keying.first / keying.second, 3.0, false);
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(cipher));
  }

  std::printf("(c) BLAKE3 derive-key vs EVP SHA-256, ns per call\n");
  {
    const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    const std::string context = "shadowsocks 2022 session subkey";
    for (std::size_t size : {std::size_t{48}, std::size_t{64}}) {
      std::vector<std::uint8_t> material(size, 0x21);
      std::array<std::uint8_t, 32> out{};
      unsigned out_len = 0;
      // The context hashed once, as a protocol with a fixed context keeps it.
      const crypto::Blake3KeyDerivation kdf(base::text_bytes(context));
      const auto derive = compare(
          200000, [&] { kdf.derive(material, out); },
          [&] { must(EVP_Digest(material.data(), size, out.data(), &out_len, sha256, nullptr) == 1, "sha256"); });
      const double whole =
          ns_per_call(200000, [&] { crypto::blake3_derive_key(base::text_bytes(context), material, out); });
      std::printf("  %2zu B  %8.0f / %8.0f  (context hashed per call: %.0f)\n", size, derive.first, derive.second,
                  whole);
      verdicts.check("BLAKE3 derive-key time vs SHA-256, " + std::to_string(size) + " B", derive.first / derive.second,
                     1.0, false);
    }
    EVP_MD_free(const_cast<EVP_MD*>(sha256));
  }

  std::printf("(d) XChaCha20-Poly1305 vs EVP ChaCha20-Poly1305, 1200 B, ns per seal\n");
  {
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    BareAead bare(cipher, key.data());
    std::vector<std::uint8_t> buf(1200 + crypto::kAeadTagLen, 0x55);
    std::array<std::uint8_t, crypto::kXNonceLen> xnonce{};
    std::array<std::uint8_t, crypto::kAeadNonceLen> nonce{};
    std::array<std::uint8_t, crypto::kAeadTagLen> tag{};
    const crypto::ChaChaKey chacha_key(key.data(), crypto::kChaChaKeyLen);
    auto kept = crypto::XChaCha20Poly1305::create(chacha_key);
    must(kept.has_value(), "xchacha context");
    const auto x = compare(
        100000,
        [&] {
          ++xnonce[0];
          must(kept->seal(xnonce, base::ByteSpan(buf).first(1200), tag), "xchacha");
        },
        [&] {
          bump(nonce);
          must(bare.seal(nonce.data(), buf.data(), 1200), "bare chacha");
        });
    const auto one_shot = compare(
        100000,
        [&] {
          ++xnonce[0];
          must(crypto::xchacha20_poly1305_seal(chacha_key, xnonce, base::ByteSpan(buf).first(1200), tag),
               "xchacha one-shot");
        },
        [&] {
          bump(nonce);
          must(bare.seal(nonce.data(), buf.data(), 1200), "bare chacha");
        });
    std::printf("  kept context %8.0f / %8.0f   one-shot %8.0f / %8.0f (%.3fx)\n", x.first, x.second, one_shot.first,
                one_shot.second, one_shot.first / one_shot.second);
    verdicts.check("XChaCha20-Poly1305 time vs EVP ChaCha20-Poly1305", x.first / x.second, 1.2, false);
    // The 8-round form has no EVP counterpart; printed for the record.
    const double x8 = ns_per_call(100000, [&] {
      ++xnonce[0];
      must(crypto::xchacha_poly1305_seal(8, chacha_key, xnonce, base::ByteSpan(buf).first(1200), tag), "xchacha8");
    });
    std::printf("  XChaCha8-Poly1305 %8.0f ns\n", x8);
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(cipher));
  }

  std::printf("\n");
  verdicts.print_worst();
  return failures == 0 ? 0 : 1;
}
