/*
 * Turns a cipher name into a row of a fixed table, and that row with a key and an IV into an
 * object that changes bytes in place and remembers its position in the stream. password_key
 * supplies a key of the length the row asks for, which make_cipher insists on. The chain functions
 * work on a generator the caller owns: chain_padding seeds it from a digest and the payload
 * length, and chain_split then takes the next draw, so client and server agree on sizes only while
 * their draws come in the same order.
 */
#include "support/ssr_peer_wire.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/md5.hpp"
#include "base/wire.hpp"
#include "crypto/chacha.hpp"
#include "crypto/digest.hpp"
#include "crypto/hash.hpp"
#include "crypto/hmac.hpp"
#include "crypto/rc4.hpp"

namespace vexa::testing::ssr_peer {

namespace {

// Name, key length, IV length, mode. find_cipher hands out pointers into this table, which stay
// good for the whole run. NONE and DUMMY still ask for a 16-byte key, so a key is derived even
// where nothing is encrypted.
constexpr std::array<CipherSpec, 12> kSsrCiphers{{
    {"AES-128-CTR", 16, 16, CipherMode::Ctr},
    {"AES-192-CTR", 24, 16, CipherMode::Ctr},
    {"AES-256-CTR", 32, 16, CipherMode::Ctr},
    {"AES-128-CFB", 16, 16, CipherMode::Cfb},
    {"AES-192-CFB", 24, 16, CipherMode::Cfb},
    {"AES-256-CFB", 32, 16, CipherMode::Cfb},
    {"RC4-MD5", 16, 16, CipherMode::Rc4Md5},
    {"CHACHA20-IETF", 32, 12, CipherMode::ChaChaIetf},
    {"XCHACHA20", 32, 24, CipherMode::XChaCha},
    {"CHACHA20", 32, 8, CipherMode::ChaChaDjb},
    {"NONE", 16, 0, CipherMode::None},
    {"DUMMY", 16, 0, CipherMode::None},
}};

class SsrNoCipher final : public StreamCipher {
 public:
  void apply(base::ByteSpan) override {}
};

// CTR and CFB-128 through the library, which keeps the position inside a
// block between calls.
class SsrEvpCipher final : public StreamCipher {
 public:
  SsrEvpCipher(const CipherSpec& spec, base::ConstByteSpan key, base::ConstByteSpan iv, bool decrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    const bool ctr = spec.mode == CipherMode::Ctr;
    const EVP_CIPHER* c = nullptr;
    // The key length alone picks the AES size; the default branch is the 32-byte key.
    switch (spec.key_len) {
      case 16: c = ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128(); break;
      case 24: c = ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128(); break;
      default: c = ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128(); break;
    }
    // CTR makes the same keystream both ways, but CFB feeds the ciphertext back, so a wrong
    // direction would spoil what follows.
    if (EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), iv.data(), decrypt ? 0 : 1) != 1)
      throw std::runtime_error("ssr peer: cipher set-up failed");
  }
  ~SsrEvpCipher() override { EVP_CIPHER_CTX_free(ctx_); }
  // The context is owned through a raw pointer: a copied object would free it twice.
  SsrEvpCipher(const SsrEvpCipher&) = delete;
  SsrEvpCipher& operator=(const SsrEvpCipher&) = delete;

  void apply(base::ByteSpan data) override {
    while (!data.empty()) {
      // EVP_CipherUpdate takes its length as an int, so long data goes in pieces of at most 1 MiB;
      // the context carries the position from one piece to the next.
      const int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      int out = 0;
      EVP_CipherUpdate(ctx_, data.data(), &out, data.data(), n);
      data = data.subspan(static_cast<std::size_t>(n));
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class SsrRc4Md5 final : public StreamCipher {
 public:
  // The RC4 key is the MD5 of key and IV joined, so a new IV gives a new keystream under the same
  // password.
  SsrRc4Md5(base::ConstByteSpan key, base::ConstByteSpan iv) : rc4_(base::md5_digest(join(key, iv))) {}
  void apply(base::ByteSpan data) override { rc4_.apply(data); }

 private:
  crypto::Rc4 rc4_;
};

// ChaCha20 with a 12-byte nonce and a 32-bit block counter; the 8-byte
// nonce form is the same with four zero bytes in front while its counter
// stays below 2^32, and XChaCha20 runs it under the HChaCha20 subkey.
class SsrChaCha final : public StreamCipher {
 public:
  SsrChaCha(const CipherSpec& spec, base::ConstByteSpan key, base::ConstByteSpan iv) {
    if (spec.mode == CipherMode::XChaCha) {
      crypto::detail::XChaChaKeys keys;
      crypto::detail::xchacha_keys(crypto::ChaChaKey(key.data(), 32), crypto::XNonce(iv.data(), 24), keys);
      std::copy(keys.key.begin(), keys.key.end(), key_.begin());
      nonce_ = keys.nonce;
    } else {
      std::copy(key.begin(), key.end(), key_.begin());
      // Aligned to the end: an 8-byte IV lands in bytes 4 to 11, a 12-byte IV fills the whole
      // nonce.
      std::copy(iv.begin(), iv.end(), nonce_.end() - static_cast<std::ptrdiff_t>(iv.size()));
    }
  }

  void apply(base::ByteSpan data) override {
    while (!data.empty()) {
      // At offset 70 this gives block 1 and byte 6 in it, with 58 bytes of that block's keystream
      // left.
      const std::size_t in_block = offset_ % 64;
      const auto block = static_cast<std::uint32_t>(offset_ / 64);
      // Whole blocks are done in place, but only from a block boundary: 200 bytes at offset 0 run
      // as 192 here, and the last 8 take the path below.
      if (in_block == 0 && data.size() >= 64) {
        const std::size_t n = data.size() - data.size() % 64;
        crypto::chacha_xor(20, key_, nonce_, block, data.first(n));
        offset_ += n;
        data = data.subspan(n);
        continue;
      }
      // XOR over zeros leaves the bare keystream. Just the offset is kept between calls, so a
      // block cut in two is computed again by the next call.
      std::array<std::uint8_t, 64> ks{};
      crypto::chacha_xor(20, key_, nonce_, block, ks);
      const std::size_t n = std::min(64 - in_block, data.size());
      for (std::size_t i = 0; i < n; ++i) data[i] ^= ks[in_block + i];
      offset_ += n;
      data = data.subspan(n);
    }
  }

 private:
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 12> nonce_{};
  std::uint64_t offset_ = 0;
};

Bytes ssr_digest_of(crypto::Digest d, base::ConstByteSpan data) {
  Bytes out(crypto::digest_len(d));
  crypto::hash(d, data, out);
  return out;
}

Bytes ssr_hmac_of(crypto::Digest d, base::ConstByteSpan key, base::ConstByteSpan message) {
  Bytes out(crypto::digest_len(d));
  crypto::hmac(d, key, message, out);
  return out;
}

// One engine per thread, seeded at the thread's first use, so callers on several threads need no
// lock.
std::mt19937_64& ssr_random_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

const CipherSpec* find_cipher(std::string_view name) {
  std::string upper(name);
  // The cast to unsigned char matters: toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto it =
      std::find_if(kSsrCiphers.begin(), kSsrCiphers.end(), [&](const CipherSpec& s) { return s.name == upper; });
  return it == kSsrCiphers.end() ? nullptr : &*it;
}

std::unique_ptr<StreamCipher> make_cipher(const CipherSpec& spec, base::ConstByteSpan key, base::ConstByteSpan iv,
                                          bool decrypt) {
  // Checked before any cipher is built, because the constructors read key and IV through bare
  // pointers or copy them into fixed arrays.
  if (key.size() != spec.key_len || iv.size() != spec.iv_len)
    throw std::invalid_argument("ssr peer: key or IV of the wrong length");
  switch (spec.mode) {
    case CipherMode::None: return std::make_unique<SsrNoCipher>();
    case CipherMode::Ctr:
    case CipherMode::Cfb: return std::make_unique<SsrEvpCipher>(spec, key, iv, decrypt);
    case CipherMode::Rc4Md5: return std::make_unique<SsrRc4Md5>(key, iv);
    case CipherMode::ChaChaIetf:
    case CipherMode::XChaCha:
    case CipherMode::ChaChaDjb: return std::make_unique<SsrChaCha>(spec, key, iv);
  }
  throw std::invalid_argument("ssr peer: unknown cipher");
}

Bytes password_key(std::string_view password, std::size_t len) {
  Bytes key;
  Bytes prev;
  // For 24 bytes this runs twice, 16 + 16, and the resize drops the last 8. `prev` is empty in the
  // first round, so that digest covers the password alone.
  while (key.size() < len) {
    const auto d = base::md5_digest(join(prev, base::text_bytes(password)));
    prev.assign(d.begin(), d.end());
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(len);
  return key;
}

Bytes hmac_md5(base::ConstByteSpan key, base::ConstByteSpan message) {
  return ssr_hmac_of(crypto::Digest::Md5, key, message);
}
Bytes hmac_sha1(base::ConstByteSpan key, base::ConstByteSpan message) {
  return ssr_hmac_of(crypto::Digest::Sha1, key, message);
}
Bytes md5(base::ConstByteSpan data) { return ssr_digest_of(crypto::Digest::Md5, data); }
Bytes sha1(base::ConstByteSpan data) { return ssr_digest_of(crypto::Digest::Sha1, data); }

std::string b64(base::ConstByteSpan data) {
  return base::base64_encode(data, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

Bytes join(base::ConstByteSpan a, base::ConstByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(ssr_random_engine()());
  return out;
}

// `bound` is a divisor and must not be zero; the result lies in 0 to bound - 1.
std::uint32_t random_below(std::uint32_t bound) { return static_cast<std::uint32_t>(ssr_random_engine()() % bound); }

void push_rand_len(Bytes& out, base::ConstByteSpan pad) {
  const std::size_t n = pad.size();
  // The number counts the header too: 100 bytes of padding give 101, while 200 give FF 00 CB, that
  // is 203. The short form ends at 128, so 0xFF can't be mistaken for it. The long form has 16
  // bits, which holds up to 65532 bytes of padding.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n + 1));
  } else {
    out.push_back(0xFF);
    std::uint8_t len[2];
    base::wire::store_be16(len, static_cast<std::uint16_t>(n + 3));
    out.insert(out.end(), len, len + 2);
  }
  out.insert(out.end(), pad.begin(), pad.end());
}

// The sum is of the new s[1] and the old one, and it wraps at 64 bits, as do the left shifts.
std::uint64_t XorShift128Plus::next() {
  std::uint64_t x = s[0];
  const std::uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

void XorShift128Plus::init_from_bin(base::ConstByteSpan seed) {
  if (seed.size() < 16) throw std::invalid_argument("ssr peer: generator seed under 16 bytes");
  s[0] = base::wire::load_le64(seed);
  s[1] = base::wire::load_le64(seed.subspan(8));
}

void XorShift128Plus::init_from_bin_with_length(base::ConstByteSpan hash, std::size_t length) {
  // Works on a copy, so the caller's digest stays as it was; `hash` must hold at least 16 bytes.
  // Length 1000 (0x03E8) puts E8 and 03 in the first two.
  Bytes seed(hash.begin(), hash.begin() + 16);
  seed[0] = static_cast<std::uint8_t>(length & 0xFF);
  seed[1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  init_from_bin(seed);
  // Four draws are thrown away; another count would shift all later sizes.
  for (int i = 0; i < 4; ++i) next();
}

ChainSizes ChainSizes::from_key(base::ConstByteSpan key) {
  ChainSizes out;
  XorShift128Plus g;
  g.init_from_bin(key);
  auto fill = [&](std::vector<std::int64_t>& list, std::uint64_t count) {
    // The chain of remainders can't be shortened: a draw of 2100 gives 2100, then 60, then 60,
    // while 2100 % 1440 would be 660. Sorting afterwards is what lower_bound in ssr_chain_pick
    // relies on.
    for (std::uint64_t i = 0; i < count; ++i) list.push_back(static_cast<std::int64_t>(g.next() % 2340 % 2040 % 1440));
    std::sort(list.begin(), list.end());
  };
  // 4 to 11 entries here, 8 to 23 below. The count is drawn before the entries, and the first
  // table before the second.
  fill(out.first, g.next() % 8 + 4);
  fill(out.second, g.next() % 16 + 8);
  return out;
}

namespace {

std::size_t ssr_chain_a_tail(std::size_t length, XorShift128Plus& g) {
  // Drawn before the length is looked at, so one draw is spent whichever branch is taken.
  const std::uint64_t r = g.next();
  if (length > 1300) return r % 31;
  if (length > 900) return r % 127;
  if (length > 400) return r % 521;
  return r % 1021;
}

// The padding to the first entry at or after the payload's place in
// `list`, moved on by a draw; `list.size()` or more when the draw runs off
// its end.
std::pair<std::size_t, std::size_t> ssr_chain_pick(const std::vector<std::int64_t>& list, std::int64_t total,
                                                   XorShift128Plus& g) {
  const auto p = static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), total) - list.begin());
  // With 8 entries, place 3 and a draw of 6, the second number is 9, past the end.
  return {p, p + static_cast<std::size_t>(g.next() % list.size())};
}

}  // namespace

std::size_t chain_padding(ChainVariant variant, std::size_t length, base::ConstByteSpan hash, XorShift128Plus& g,
                          const ChainSizes& sizes, std::uint16_t overhead) {
  if (variant == ChainVariant::A) {
    // Variant A still pads a length of 1440, variant B does not. Both early returns leave `g`
    // unseeded for this packet.
    if (length > 1440) return 0;
    g.init_from_bin_with_length(hash, length);
    return ssr_chain_a_tail(length, g);
  }
  if (length >= 1440) return 0;
  g.init_from_bin_with_length(hash, length);
  const auto total = static_cast<std::int64_t>(length + overhead);
  const auto [p, f] = ssr_chain_pick(sizes.first, total, g);
  // With entries 100, 500, 900, 1300 and a total of 450 the place is 1; a draw of 1 picks 900 and
  // the padding is 450. The pick is at or after the place, so the difference can't be negative.
  if (f < sizes.first.size()) return static_cast<std::size_t>(sizes.first[f] - total);
  const auto [p2, f2] = ssr_chain_pick(sizes.second, total, g);
  if (f2 < sizes.second.size()) return static_cast<std::size_t>(sizes.second[f2] - total);
  // Only the highest possible draw gets past this. With 8 entries and place 3, sums 8 and 9 return
  // 0 and sum 10 goes on to the tail.
  if (f2 < p2 + sizes.second.size() - 1) return 0;
  (void)p;
  return ssr_chain_a_tail(length, g);
}

std::size_t chain_split(XorShift128Plus& g, std::size_t padding) {
  // `padding` is a divisor, so callers must skip this when chain_padding gave 0. The result is at
  // most padding - 1.
  return static_cast<std::size_t>(g.next() % 8589934609ULL % padding);
}

std::size_t chain_udp_padding(XorShift128Plus& g, base::ConstByteSpan digest) {
  // Seeded from the digest alone, without the length that the stream's padding mixes in; the
  // result is 0 to 126.
  g.init_from_bin(digest);
  return static_cast<std::size_t>(g.next() % 127);
}

}  // namespace vexa::testing::ssr_peer
