// bench-mlkem: each ML-KEM-768 operation of src/crypto (key generation,
// encapsulation, decapsulation of an honest and of a rejected ciphertext)
// against OpenSSL's X25519 key generation plus one derivation, the work a
// classical key share costs: each <= 1.5x the time.
//
// Each figure is the best of many short batches, the two sides taken in
// turn so a change of clock speed or load hits both. The last line names
// the worst ratio.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "crypto/mlkem.hpp"
#include "paired_timing.hpp"
#include "verdicts.hpp"

namespace {

using namespace vexa;

constexpr int kRounds = 9;

template <typename Ours, typename Bare>
std::pair<double, double> compare(int calls, Ours&& ours, Bare&& bare) {
  return bench::compare_best(calls, kRounds, ours, bare);
}

int failures = 0;
void must(bool ok, const char* what) {
  if (!ok && failures++ == 0) std::printf("FAILED: %s\n", what);
}

// An X25519 share: a fresh key and its agreement with the peer's.
struct X25519Share {
  EVP_PKEY* peer = nullptr;
  X25519Share() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &peer);
    EVP_PKEY_CTX_free(ctx);
  }
  ~X25519Share() { EVP_PKEY_free(peer); }
  void run() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    must(EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_keygen(gen, &key) == 1, "X25519 keygen");
    EVP_PKEY_CTX_free(gen);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(key, nullptr);
    std::array<std::uint8_t, 32> secret;
    std::size_t len = secret.size();
    must(EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
             EVP_PKEY_derive(derive, secret.data(), &len) == 1,
         "X25519 derive");
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(key);
  }
};

}  // namespace

int main() {
  std::array<std::uint8_t, crypto::kMlKem768EncapsKeyLen> ek;
  std::array<std::uint8_t, crypto::kMlKem768DecapsKeyLen> dk;
  std::array<std::uint8_t, crypto::kMlKem768CiphertextLen> ct, bad_ct;
  std::array<std::uint8_t, 32> seed{}, k{};
  must(crypto::mlkem768_generate(ek, dk), "generate");
  must(crypto::mlkem768_encaps_random(ek, ct, k), "encaps");
  bad_ct = ct;
  bad_ct[0] ^= 1;

  X25519Share x25519;
  const auto bare = [&] { x25519.run(); };
  struct Op {
    const char* name;
    void (*run)(decltype(ek)&, decltype(dk)&, decltype(ct)&, decltype(ct)&, decltype(seed)&, decltype(k)&);
  };
  const std::array<Op, 4> ops{{
      {"keygen",
       [](auto& ek, auto& dk, auto&, auto&, auto& seed, auto&) {
         ++seed[0];
         crypto::mlkem768_keygen(seed, seed, ek, dk);
       }},
      {"encaps",
       [](auto& ek, auto&, auto&, auto&, auto& seed, auto& k) {
         std::array<std::uint8_t, crypto::kMlKem768CiphertextLen> out;
         ++seed[1];
         must(crypto::mlkem768_encaps(ek, seed, out, k), "encaps");
       }},
      {"decaps",
       [](auto&, auto& dk, auto& ct, auto&, auto&, auto& k) { must(crypto::mlkem768_decaps(dk, ct, k), "decaps"); }},
      {"decaps (rejected)",
       [](auto&, auto& dk, auto&, auto& bad, auto&, auto& k) { must(crypto::mlkem768_decaps(dk, bad, k), "decaps"); }},
  }};
  std::printf("ML-KEM-768 against OpenSSL X25519 keygen + derive\n");
  bench::Verdicts verdicts;
  for (const Op& op : ops) {
    // Keys from this run's pair for the decapsulations.
    crypto::mlkem768_keygen(seed, seed, ek, dk);
    must(crypto::mlkem768_encaps(ek, seed, ct, k), "encaps");
    bad_ct = ct;
    bad_ct[0] ^= 1;
    const auto [ours, theirs] = compare(
        2000, [&] { op.run(ek, dk, ct, bad_ct, seed, k); }, bare);
    std::printf("  %-20s %8.1f us   X25519 %8.1f us\n", op.name, ours / 1000, theirs / 1000);
    verdicts.check(std::string(op.name) + " / X25519 keygen+derive", ours / theirs, 1.5, false);
  }
  verdicts.print_worst();
  return failures == 0 ? 0 : 1;
}
