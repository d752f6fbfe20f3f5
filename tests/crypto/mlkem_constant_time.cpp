// Runs ML-KEM-768 under valgrind with every secret input marked undefined:
// memcheck then reports any branch or memory index that depends on one.
// The matrix seed, which the standard publishes in the encapsulation key,
// is declared defined inside key generation by this build of the code.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/mlkem.hpp"

namespace {

template <typename T>
void secret(T& value) {
  VALGRIND_MAKE_MEM_UNDEFINED(value.data(), value.size());
}
template <typename T>
void published(T& value) {
  VALGRIND_MAKE_MEM_DEFINED(value.data(), value.size());
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::puts("not under valgrind: nothing checked");
    return 77;
  }
  using namespace vexa::crypto;
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  d.fill(1);
  z.fill(2);
  m.fill(3);
  secret(d);
  secret(z);
  secret(m);

  std::array<std::uint8_t, kMlKem768EncapsKeyLen> ek;
  std::array<std::uint8_t, kMlKem768DecapsKeyLen> dk;
  mlkem768_keygen(d, z, ek, dk);
  published(ek);
  // The embedded key and its hash are public; s and z are not.
  VALGRIND_MAKE_MEM_DEFINED(dk.data() + 1152, kMlKem768EncapsKeyLen + 32);

  std::array<std::uint8_t, kMlKem768CiphertextLen> ct;
  std::array<std::uint8_t, kMlKemSharedSecretLen> k{}, k_again{}, k_reject{};
  if (!mlkem768_encaps(ek, m, ct, k)) return 2;
  published(ct);

  if (!mlkem768_decaps(dk, ct, k_again)) return 2;
  ct[5] ^= 1;
  if (!mlkem768_decaps(dk, ct, k_reject)) return 2;

  published(k);
  published(k_again);
  published(k_reject);
  if (k != k_again || k == k_reject) {
    std::puts("decapsulation disagrees with encapsulation");
    return 1;
  }
  std::puts("ok");
  return 0;
}
