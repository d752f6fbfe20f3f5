/*
 * Wraps OpenSSL cipher contexts as in-place keystreams that keep their position from one call to
 * the next, and derives an RC4 key through MD5. The factories check lengths, lay out the 16-byte
 * IV and get a keyed context from evp_stream; apply() sends data through evp_update, and restart()
 * puts in a new IV while the key stays. The ChaCha20 side also counts the keystream bytes left, so
 * that a request beyond them is refused before a byte changes.
 */
#include "crypto/stream_cipher.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/chacha.hpp"
#include "crypto/evp_algorithms.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

constexpr std::size_t kStreamIvLen = 16;
constexpr std::uint64_t kChaChaBlockLen = 64;

// EVP's lengths are ints: large spans go in slices.
bool evp_update(EVP_CIPHER_CTX* ctx, base::ByteSpan data) {
  // 2^30 fits an int, so a span of 2.5 GiB goes as 1, 1 and 0.5 GiB. An empty span makes no call
  // and succeeds; a failure in a later slice leaves the earlier ones already transformed.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t at = 0; at < data.size(); at += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, data.size() - at));
    int out = 0;
    if (EVP_CipherUpdate(ctx, data.data() + at, &out, data.data() + at, n) != 1 || out != n) return false;
  }
  return true;
}

EVP_CIPHER_CTX* evp_stream(const EVP_CIPHER* cipher, base::ConstByteSpan key, const std::uint8_t* iv, int encrypt) {
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, key.data(), iv, encrypt, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1)
    return ctx;
  // Reached by a failed allocation as well as a failed set-up; freeing a null context does
  // nothing.
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}

// EVP's 16-byte IV is the state's words 12 to 15, little-endian: the
// counter, then the nonce words from byte `at` on (the rest zero).
std::array<std::uint8_t, 16> chacha_state_tail(std::uint32_t counter, base::ConstByteSpan nonce, std::size_t at) {
  std::array<std::uint8_t, 16> iv{};
  base::wire::store_le32(std::span(iv).first<4>(), counter);
  // The nonce must end within the 16 bytes, which the callers' length checks ensure: 12 bytes from
  // 4, or 8 bytes from 8.
  std::copy(nonce.begin(), nonce.end(), iv.begin() + static_cast<std::ptrdiff_t>(at));
  return iv;
}

// Keystream bytes from the counter in EVP's IV up to the wrap.
std::uint64_t keystream_left(std::span<const std::uint8_t, 16> iv) {
  const std::uint64_t counter = base::wire::load_le32(iv.first<4>());
  // Computed in 64 bits, since 2^32 does not fit the counter's own type. Counter 0 leaves 2^38
  // bytes, counter 0xFFFFFFFF a single block of 64.
  return ((std::uint64_t{1} << 32) - counter) * kChaChaBlockLen;
}

}  // namespace

std::optional<AesStream> AesStream::create(AesStreamMode mode, base::ConstByteSpan key, base::ConstByteSpan iv) {
  // EVP takes bare pointers and reads as many bytes as the cipher needs, so the lengths have to be
  // settled here.
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() != kStreamIvLen) return std::nullopt;
  const auto& algorithms = detail::evp_algorithms();
  // Key lengths 16, 24 and 32 give table indices 0, 1 and 2.
  const std::size_t size = (key.size() - 16) / 8;
  const EVP_CIPHER* cipher = mode == AesStreamMode::Ctr ? algorithms.aes_ctr[size] : algorithms.aes_cfb[size];
  // CTR XORs the same keystream in both directions, so only CFB decryption needs the decrypt flag.
  EVP_CIPHER_CTX* ctx = evp_stream(cipher, key, iv.data(), mode == AesStreamMode::CfbDecrypt ? 0 : 1);
  if (ctx == nullptr) return std::nullopt;
  return AesStream(ctx);
}

AesStream::AesStream(AesStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesStream& AesStream::operator=(AesStream&& other) noexcept {
  // The old context passes to `other`, whose destructor frees it; assigning to itself changes
  // nothing.
  std::swap(ctx_, other.ctx_);
  return *this;
}

AesStream::~AesStream() { EVP_CIPHER_CTX_free(ctx_); }

bool AesStream::apply(base::ByteSpan data) { return ctx_ != nullptr && evp_update(ctx_, data); }

// The -1 keeps the direction create() chose, so a CfbDecrypt stream goes on decrypting.
bool AesStream::restart(base::ConstByteSpan iv) {
  // No cipher and no key: the library keeps both and resets the position
  // inside the block along with the IV.
  return ctx_ != nullptr && iv.size() == kStreamIvLen &&
         EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), -1, nullptr) == 1;
}

std::optional<ChaCha20Stream> ChaCha20Stream::from_state(base::ConstByteSpan key, std::span<const std::uint8_t, 16> iv,
                                                         std::uint8_t nonce_at) {
  if (key.size() != kChaChaKeyLen) return std::nullopt;
  EVP_CIPHER_CTX* ctx = evp_stream(detail::evp_algorithms().chacha20, key, iv.data(), 1);
  if (ctx == nullptr) return std::nullopt;
  return ChaCha20Stream(ctx, keystream_left(iv), nonce_at);
}

std::optional<ChaCha20Stream> ChaCha20Stream::ietf(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                                   std::uint32_t counter) {
  if (nonce.size() != kChaChaIetfNonceLen) return std::nullopt;
  return from_state(key, chacha_state_tail(counter, nonce, 4), 4);
}

std::optional<ChaCha20Stream> ChaCha20Stream::djb(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                                  std::uint32_t counter) {
  if (nonce.size() != kChaChaDjbNonceLen) return std::nullopt;
  return from_state(key, chacha_state_tail(counter, nonce, 8), 8);
}

std::optional<ChaCha20Stream> ChaCha20Stream::xchacha(base::ConstByteSpan key, base::ConstByteSpan nonce,
                                                      std::uint32_t counter) {
  // Checked before first<N>() below, which requires at least that many bytes in the span.
  if (key.size() != kChaChaKeyLen || nonce.size() != kXChaChaNonceLen) return std::nullopt;
  detail::XChaChaKeys keys;
  detail::xchacha_keys(key.first<kChaChaKeyLen>(), nonce.first<kXChaChaNonceLen>(), keys);
  return from_state(keys.key, chacha_state_tail(counter, keys.nonce, 4), 0);
}

// The source is left with no context, so its apply() and restart() return false.
ChaCha20Stream::ChaCha20Stream(ChaCha20Stream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      remaining_(std::exchange(other.remaining_, 0)),
      nonce_at_(std::exchange(other.nonce_at_, 0)) {}

ChaCha20Stream& ChaCha20Stream::operator=(ChaCha20Stream&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(remaining_, other.remaining_);
  std::swap(nonce_at_, other.nonce_at_);
  return *this;
}

ChaCha20Stream::~ChaCha20Stream() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaCha20Stream::apply(base::ByteSpan data) {
  if (ctx_ == nullptr || data.size() > remaining_) return false;
  if (!evp_update(ctx_, data)) return false;
  // Counted only after success. With 64 bytes left, a call for 65 is refused whole, and one for 64
  // leaves 0.
  remaining_ -= data.size();
  return true;
}

bool ChaCha20Stream::restart(base::ConstByteSpan nonce) {
  // The nonce fills the IV from nonce_at_ to its end: 12 bytes when that is 4, 8 when it is 8.
  if (ctx_ == nullptr || nonce_at_ == 0 || nonce.size() != 16 - std::size_t{nonce_at_}) return false;
  const auto iv = chacha_state_tail(0, nonce, nonce_at_);
  // No key: the library keeps it and takes the new counter and nonce.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), 1, nullptr) != 1) return false;
  remaining_ = keystream_left(iv);
  return true;
}

// MD5 runs over the key and IV joined with nothing between them. Both temporaries are wiped only
// after the cipher has been keyed from the digest.
Rc4 rc4_md5(base::ConstByteSpan key, base::ConstByteSpan iv) {
  base::Bytes material(key.begin(), key.end());
  material.insert(material.end(), iv.begin(), iv.end());
  base::Md5Digest rc4_key = base::md5_digest(material);
  Rc4 rc4(rc4_key);
  secure_wipe(material);
  secure_wipe(rc4_key);
  return rc4;
}

}  // namespace vexa::crypto
