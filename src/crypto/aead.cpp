/*
 * Seals and opens messages with an AEAD cipher under a key fixed at creation. AeadContext::create
 * chooses one road for the context's lifetime: VaesGcm, WideChachaPoly, Avx2ChachaPoly or
 * OpenSSL's EVP context. One-shot calls meet in run, while open_split and the streaming calls
 * choose the road themselves through on_own_road. Streaming must go seal_start, then seal_update
 * for the pieces in order, then seal_finish; the context carries the message's state between them,
 * so it can serve one message at a time.
 */
#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <optional>
#include <utility>

#include "crypto/evp_algorithms.hpp"
#include "crypto/fips.hpp"
#include "crypto/chacha_poly_avx2.hpp"
#include "crypto/chacha_poly_wide.hpp"
#include "crypto/gcm_vaes.hpp"

namespace vexa::crypto {

// Whatever is not Aes128Gcm counts as 32 bytes, so an algorithm with another key length needs its
// own case here.
std::size_t aead_key_len(AeadAlgorithm algorithm) { return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32; }

std::optional<AeadContext> library_aead_context(AeadAlgorithm algorithm, base::ConstByteSpan key) {
  // The enum value is the table index, so the two orders must agree. A null entry refuses the
  // algorithm.
  const EVP_CIPHER* cipher = detail::evp_algorithms().aead[static_cast<std::size_t>(algorithm)];
  if (cipher == nullptr || key.size() != aead_key_len(algorithm)) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Keyed here for good; the direction and the nonce are given per call.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    // EVP_CIPHER_CTX_free accepts null, so both failures can share this exit.
    EVP_CIPHER_CTX_free(ctx);
    return std::nullopt;
  }
  // The context takes over ctx and frees it in release.
  return AeadContext(algorithm, ctx, nullptr);
}

// A road that is not built in, not supported, or whose create returns null falls through to the
// next, and at last to the library. The result is therefore empty only when the library refuses
// too.
std::optional<AeadContext> AeadContext::create(AeadAlgorithm algorithm, base::ConstByteSpan key) {
#if VEXA_VAES_GCM
  // Outside FIPS mode only: there every cipher must be the FIPS provider's.
  if (algorithm != AeadAlgorithm::ChaCha20Poly1305 && key.size() == aead_key_len(algorithm) &&
      detail::vaes_gcm_supported() && !fips_mode()) {
    if (detail::VaesGcm* wide = detail::VaesGcm::create(key)) return AeadContext(algorithm, nullptr, wide);
  }
#endif
#if VEXA_WIDE_CHACHA
  if (algorithm == AeadAlgorithm::ChaCha20Poly1305 && detail::wide_chacha_supported() && !fips_mode()) {
    if (detail::WideChachaPoly* chacha = detail::WideChachaPoly::create(key)) {
      return AeadContext(algorithm, nullptr, nullptr, chacha);
    }
  }
#endif
#if VEXA_AVX2_CHACHA
  // Reached for ChaCha20Poly1305 only when the wide road above did not give a context.
  if (algorithm == AeadAlgorithm::ChaCha20Poly1305 && detail::avx2_chacha_supported() && !fips_mode()) {
    if (detail::Avx2ChachaPoly* woven = detail::Avx2ChachaPoly::create(key)) {
      return AeadContext(algorithm, nullptr, nullptr, nullptr, woven);
    }
  }
#endif
  return library_aead_context(algorithm, key);
}

// The pointers are taken out of `other`, so one object alone frees them. A moved-from context has
// no road to run on until another is assigned to it.
AeadContext::AeadContext(AeadContext&& other) noexcept
    : algorithm_(other.algorithm_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      wide_(std::exchange(other.wide_, nullptr)),
      chacha_(std::exchange(other.chacha_, nullptr)),
      woven_(std::exchange(other.woven_, nullptr)) {}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  // Without this test a self-move would free the very pointers it is about to take over.
  if (this != &other) {
    release();
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    wide_ = std::exchange(other.wide_, nullptr);
    chacha_ = std::exchange(other.chacha_, nullptr);
    woven_ = std::exchange(other.woven_, nullptr);
  }
  return *this;
}

AeadContext::~AeadContext() { release(); }

// Clearing the pointers makes a second call harmless. destroy runs even for roads this context
// does not use, so each one must accept null. Where a road is not built in, create never sets its
// pointer, and skipping its destroy leaks nothing.
void AeadContext::release() noexcept {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
#if VEXA_VAES_GCM
  detail::VaesGcm::destroy(wide_);
#endif
  wide_ = nullptr;
#if VEXA_WIDE_CHACHA
  detail::WideChachaPoly::destroy(chacha_);
#endif
  chacha_ = nullptr;
#if VEXA_AVX2_CHACHA
  detail::Avx2ChachaPoly::destroy(woven_);
#endif
  woven_ = nullptr;
}

namespace {

// `f` run on the context's road of our own, which has the same calls
// whichever it is; none when the context is the library's.
template <typename F>
std::optional<bool> on_own_road([[maybe_unused]] detail::VaesGcm* gcm, [[maybe_unused]] detail::WideChachaPoly* chacha,
                                [[maybe_unused]] detail::Avx2ChachaPoly* woven, [[maybe_unused]] F&& f) {
#if VEXA_VAES_GCM
  if (gcm != nullptr) return f(*gcm);
#endif
#if VEXA_WIDE_CHACHA
  if (chacha != nullptr) return f(*chacha);
#endif
#if VEXA_AVX2_CHACHA
  if (woven != nullptr) return f(*woven);
#endif
  // Empty means that no own road is set, while false means that one ran and failed. Callers must
  // test the optional first, or a failed opening would be run again on the library's null context.
  return std::nullopt;
}

}  // namespace

// `encrypt` is 1 to seal and 0 to open, as EVP takes it; `tag` is written when sealing and read
// when opening. `in` and `out` may be the same span. Each message sealed under a key needs a nonce
// of its own, which the caller has to provide.
bool AeadContext::run(AeadNonce nonce, base::ConstByteSpan in, base::ByteSpan out, std::uint8_t* tag,
                      base::ConstByteSpan aad, int encrypt) {
  const auto own = on_own_road(wide_, chacha_, woven_, [&](auto& road) {
    if (in.size() != out.size()) return false;
    return encrypt ? road.seal(nonce, aad, in.data(), out.data(), in.size(), tag)
                   : road.open(nonce, aad, in.data(), out.data(), in.size(), tag);
  });
  if (own) return *own;
  // The null key keeps the one set at creation. The sizes are compared inside this call, as the
  // own roads compare them above.
  return detail::aead_cipher_run_to(ctx_, nullptr, nonce, in, out, tag, aad, encrypt);
}

namespace {

// The nonce (and the key unless null), the tag to check when opening, the
// associated data.
bool cipher_start(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, std::uint8_t* tag,
                  base::ConstByteSpan aad, int encrypt) {
  // EVP takes lengths as int, so longer associated data is refused instead of being cut short.
  if (aad.size() > INT_MAX) return false;
  int len = 0;
  // A null cipher keeps the algorithm already set; the new nonce begins a new message.
  if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce.data(), encrypt, nullptr) != 1) return false;
  // Opening must hand over the expected tag before Final, which compares it. Sealing does not
  // touch `tag` here, so it may be null.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) != 1) return false;
  // The null output marks these bytes as associated data, which has to go in before any text.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

bool cipher_update(EVP_CIPHER_CTX* ctx, base::ConstByteSpan in, std::uint8_t* out) {
  if (in.size() > INT_MAX) return false;
  int len = 0;
  // An update with no output pointer would be taken for associated data.
  return in.empty() || EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

// Final writes nothing for these stream-like modes; it checks or makes the tag.
bool cipher_finish(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, int encrypt) {
  int len = 0;
  std::uint8_t none[EVP_MAX_BLOCK_LENGTH];
  // When opening, this is the step that fails if the text, the associated data or the tag does not
  // match.
  if (EVP_CipherFinal_ex(ctx, none, &len) != 1) return false;
  // The tag exists only after Final, so it cannot be fetched earlier.
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag) == 1;
}

}  // namespace

namespace detail {

bool aead_cipher_run(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ByteSpan data,
                     std::uint8_t* tag, base::ConstByteSpan aad, int encrypt) {
  return aead_cipher_run_to(ctx, key, nonce, data, data, tag, aad, encrypt);
}

bool aead_cipher_run_to(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, AeadNonce nonce, base::ConstByteSpan in,
                        base::ByteSpan out, std::uint8_t* tag, base::ConstByteSpan aad, int encrypt) {
  // The chain stops at the first failure and fixes the order of the steps. When opening, `out` is
  // filled before the tag is checked, so after a false result its content must be thrown away.
  return in.size() == out.size() && cipher_start(ctx, key, nonce, tag, aad, encrypt) &&
         cipher_update(ctx, in, out.data()) && cipher_finish(ctx, tag, encrypt);
}

}  // namespace detail

bool AeadContext::seal(AeadNonce nonce, base::ByteSpan data, AeadTag tag, base::ConstByteSpan aad) {
  return run(nonce, data, data, tag.data(), aad, 1);
}

bool AeadContext::seal_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen) {
    return false;
  }
  // The text takes the front and the tag the last kAeadTagLen bytes, which the caller leaves free
  // for it. A buffer of exactly that length seals an empty text.
  const std::size_t n = sealed.size() - kAeadTagLen;
  return run(nonce, sealed.first(n), sealed.first(n), sealed.data() + n, aad, 1);
}

bool AeadContext::seal_to(AeadNonce nonce, base::ConstByteSpan in, base::ByteSpan out, AeadTag tag,
                          base::ConstByteSpan aad) {
  return run(nonce, in, out, tag.data(), aad, 1);
}

bool AeadContext::open_to(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ConstByteSpan aad) {
  // The length is tested first because the subtraction would wrap for a shorter input. `out` must
  // fit the text exactly, not merely be large enough.
  if (sealed.size() < kAeadTagLen || out.size() != sealed.size() - kAeadTagLen) return false;
  // The library reads the tag only; its interface takes it as writable.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + out.size());
  return run(nonce, sealed.first(out.size()), out, tag, aad, 0);
}

// Opens one message into two buffers: with 100 bytes of text and an `out` of 60, `tail` must have
// 40 and gets the last 40.
bool AeadContext::open_split(AeadNonce nonce, base::ConstByteSpan sealed, base::ByteSpan out, base::ByteSpan tail,
                             base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen || out.size() + tail.size() != sealed.size() - kAeadTagLen) return false;
  const std::size_t n = sealed.size() - kAeadTagLen;
  // The library reads the tag only; its interface takes it as writable.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  const auto own = on_own_road(wide_, chacha_, woven_, [&](auto& road) {
    // The length of `tail` is not passed; it follows as n less out.size().
    return road.open_split(nonce, aad, sealed.data(), n, out.data(), out.size(), tail.data(), tag);
  });
  if (own) return *own;
  // Both updates belong to one message, so the second carries on where the first stopped and a
  // single tag covers both. An empty buffer just skips its update.
  return cipher_start(ctx_, nullptr, nonce, tag, aad, 0) && cipher_update(ctx_, sealed.first(out.size()), out.data()) &&
         cipher_update(ctx_, sealed.subspan(out.size(), tail.size()), tail.data()) && cipher_finish(ctx_, tag, 0);
}

bool AeadContext::seal_start(AeadNonce nonce, base::ConstByteSpan aad) {
  const auto own = on_own_road(wide_, chacha_, woven_, [&](auto& road) {
    road.start(nonce, aad);
    return true;
  });
  if (own) return *own;
  // The tag can be null because cipher_start reads it only when opening.
  return cipher_start(ctx_, nullptr, nonce, nullptr, aad, 1);
}

bool AeadContext::seal_update(base::ConstByteSpan in, base::ByteSpan out) {
  // These modes give one byte out for each byte in. The check stands before the roads part, so it
  // holds for all of them.
  if (out.size() != in.size()) return false;
  const auto own =
      on_own_road(wide_, chacha_, woven_, [&](auto& road) { return road.update(in.data(), out.data(), in.size(), false); });
  if (own) return *own;
  return cipher_update(ctx_, in, out.data());
}

// Ends the message that seal_start began, with one tag over its associated data and all its
// pieces. The next message needs a new seal_start.
bool AeadContext::seal_finish(AeadTag tag) {
  const auto own = on_own_road(wide_, chacha_, woven_, [&](auto& road) {
    road.finish(tag.data());
    return true;
  });
  if (own) return *own;
  return cipher_finish(ctx_, tag.data(), 1);
}

bool AeadContext::open(AeadNonce nonce, base::ByteSpan data, AeadConstTag tag, base::ConstByteSpan aad) {
  // The library reads the tag only; its interface takes it as writable.
  return run(nonce, data, data, const_cast<std::uint8_t*>(tag.data()), aad, 0);
}

bool AeadContext::open_in_place(AeadNonce nonce, base::ByteSpan sealed, base::ConstByteSpan aad) {
  if (sealed.size() < kAeadTagLen) {
    return false;
  }
  // `sealed` keeps its size: on success the text is in the first n bytes and the tag still lies
  // behind it.
  const std::size_t n = sealed.size() - kAeadTagLen;
  return run(nonce, sealed.first(n), sealed.first(n), sealed.data() + n, aad, 0);
}

}  // namespace vexa::crypto
