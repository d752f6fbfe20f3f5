#include "sniffer/quic_initial.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/wire.hpp"
#include "sniffer/tls.hpp"

namespace vexa::sniffer {

namespace {

constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;
constexpr std::uint64_t kFieldLimit = std::uint64_t{1} << 32;

using Digest = std::array<std::uint8_t, 32>;

// Algorithm objects are fetched once: a fetch per packet would cost more
// than the cryptography itself. They live for the whole process.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_CIPHER* aes_ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* aes_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  bool ok() const { return sha256 && aes_ecb && aes_gcm; }
};

const Algorithms& algorithms() {
  static const Algorithms algs;
  return algs;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Contexts are kept per thread and re-initialised for each packet: creating
// them per packet would dominate the cost of a sniff. Each cipher has a
// context of its own, so that a re-init keeps the cipher's provider state.
EVP_MD_CTX* md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}
enum class CipherUse { HeaderMask, Open };
EVP_CIPHER_CTX* cipher_ctx(CipherUse use) {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> mask(EVP_CIPHER_CTX_new());
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> open(EVP_CIPHER_CTX_new());
  return (use == CipherUse::HeaderMask ? mask : open).get();
}

// HMAC-SHA256 (RFC 2104) for keys of at most one block, which is all the
// Initial key schedule uses (a 20-byte salt, then 32-byte secrets). The
// key's two padded blocks are digested once; each MAC then starts from
// copies of those states, which is cheaper than digesting them again.
class PreparedHmac {
 public:
  bool prepare(ConstByteSpan key) {
    constexpr std::size_t kBlock = 64;
    if (!inner_ || !outer_ || key.size() > kBlock || !algorithms().ok()) return false;
    std::array<std::uint8_t, kBlock> pad{};
    std::memcpy(pad.data(), key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;
    if (EVP_DigestInit_ex2(inner_.get(), algorithms().sha256, nullptr) != 1 ||
        EVP_DigestUpdate(inner_.get(), pad.data(), pad.size()) != 1) {
      return false;
    }
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    return EVP_DigestInit_ex2(outer_.get(), algorithms().sha256, nullptr) == 1 &&
           EVP_DigestUpdate(outer_.get(), pad.data(), pad.size()) == 1;
  }

  // Reads the prepared states only, so one prepared key may serve several
  // threads at once; the work context is the calling thread's.
  bool mac(ConstByteSpan message, Digest& out) const {
    EVP_MD_CTX* work = md_ctx();
    Digest inner{};
    unsigned len = 0;
    return work && EVP_MD_CTX_copy_ex(work, inner_.get()) == 1 &&
           EVP_DigestUpdate(work, message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work, inner.data(), &len) == 1 && EVP_MD_CTX_copy_ex(work, outer_.get()) == 1 &&
           EVP_DigestUpdate(work, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(work, out.data(), &len) == 1 &&
           len == out.size();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> inner_{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> outer_{EVP_MD_CTX_new()};
};

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty
// context, for outputs of at most one hash length.
bool expand_label(const PreparedHmac& secret, std::string_view label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 64> info{};
  std::size_t n = 0;
  base::wire::store_be16(info, static_cast<std::uint16_t>(out.size()));
  n += 2;
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  for (const char c : std::string_view("tls13 ")) info[n++] = static_cast<std::uint8_t>(c);
  for (const char c : label) info[n++] = static_cast<std::uint8_t>(c);
  info[n++] = 0;  // context length
  info[n++] = 1;  // the first (and only) HKDF-Expand block counter
  Digest block{};
  if (!secret.mac(std::span(info).first(n), block)) return false;
  std::memcpy(out.data(), block.data(), out.size());
  return true;
}

// The HKDF-Extract key of a version: its initial salt, prepared once.
const PreparedHmac* salt_of(std::uint32_t version) {
  static const auto prepared = [](ConstByteSpan salt) {
    auto p = std::make_unique<PreparedHmac>();
    return p->prepare(salt) ? std::move(p) : nullptr;
  };
  static const std::unique_ptr<PreparedHmac> v1 = prepared(kSaltV1);
  static const std::unique_ptr<PreparedHmac> draft29 = prepared(kSaltDraft29);
  if (version == kQuicVersion1) return v1.get();
  if (version == kQuicDraft29) return draft29.get();
  return nullptr;
}

bool aes_ecb_block(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = cipher_ctx(CipherUse::HeaderMask);
  int len = 0;
  return ctx && EVP_EncryptInit_ex2(ctx, algorithms().aes_ecb, key.data(), nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, kSampleLen) == 1 &&
         len == static_cast<int>(kSampleLen);
}

// A QUIC variable-length integer (RFC 9000 section 16) at `pos`, which
// advances past it; none when it runs past the end.
std::optional<std::uint64_t> read_varint(ConstByteSpan b, std::size_t& pos) {
  if (pos >= b.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (b[pos] >> 6);
  if (b.size() - pos < len) return std::nullopt;
  std::uint64_t v = b[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b[pos + i];
  pos += len;
  return v;
}

// A varint that must also be below 2^32, as every length and count here.
std::optional<std::uint64_t> read_field(ConstByteSpan b, std::size_t& pos) {
  auto v = read_varint(b, pos);
  if (!v || *v >= kFieldLimit) return std::nullopt;
  return v;
}

bool skip_varints(ConstByteSpan b, std::size_t& pos, int count) {
  for (int i = 0; i < count; ++i) {
    if (!read_varint(b, pos)) return false;
  }
  return true;
}

std::uint32_t be32(ConstByteSpan b, std::size_t at) { return base::wire::load_be32(b.subspan(at)); }

}  // namespace

std::optional<QuicInitialKeys> derive_quic_initial_keys(std::uint32_t version, ConstByteSpan dcid) {
  if (!algorithms().ok()) return std::nullopt;
  const PreparedHmac* salt = salt_of(version);
  if (!salt) return std::nullopt;
  thread_local PreparedHmac initial_key;
  thread_local PreparedHmac client_key;
  Digest initial{};
  Digest client{};
  QuicInitialKeys keys;
  if (!salt->mac(dcid, initial) || !initial_key.prepare(initial) || !expand_label(initial_key, "client in", client) ||
      !client_key.prepare(client) || !expand_label(client_key, "quic key", keys.key) ||
      !expand_label(client_key, "quic iv", keys.iv) || !expand_label(client_key, "quic hp", keys.hp)) {
    return std::nullopt;
  }
  return keys;
}

bool quic_aead_open(const QuicInitialKeys& keys, ConstByteSpan nonce, ConstByteSpan aad, ConstByteSpan sealed,
                    base::Bytes& out) {
  if (sealed.size() < kTagLen || nonce.size() != keys.iv.size() || !algorithms().ok()) return false;
  EVP_CIPHER_CTX* ctx = cipher_ctx(CipherUse::Open);
  const std::size_t text_len = sealed.size() - kTagLen;
  out.resize(text_len);
  int len = 0;
  int tail = 0;
  // The tag argument is not modified; OpenSSL's signature is not const.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + text_len);
  return ctx && EVP_DecryptInit_ex2(ctx, algorithms().aes_gcm, keys.key.data(), nonce.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(text_len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
}

QuicClientHelloReader::Step QuicClientHelloReader::feed(ConstByteSpan b) {
  // The long header: flags, version, DCID, SCID, token, length, then the
  // protected packet number.
  if (b.size() < 6 || b[0] < 0xC0) return Step::End;
  const std::uint32_t version = be32(b, 1);
  if (version != kQuicVersion1 && version != kQuicDraft29) return Step::End;
  const std::size_t dcid_len = b[5];
  if (dcid_len == 0 || b.size() < 6 + dcid_len) return Step::End;
  // 0-RTT and Handshake packets carry no ClientHello but do not end it.
  if ((b[0] & 0x30) != 0) return Step::Continue;
  if (b.size() < 7 + dcid_len) return Step::End;
  std::size_t pos = 7 + dcid_len + b[6 + dcid_len];
  if (b.size() < pos) return Step::End;
  const auto token = read_field(b, pos);
  if (!token || b.size() - pos < *token) return Step::End;
  pos += *token;
  const auto length = read_field(b, pos);
  if (!length) return Step::End;
  const std::size_t pn = pos;

  const auto keys = derive_quic_initial_keys(version, b.subspan(6, dcid_len));
  if (!keys) return Step::End;
  if (b.size() < pn + 4 + kSampleLen) return Step::End;
  std::array<std::uint8_t, kSampleLen> mask{};
  if (!aes_ecb_block(keys->hp, b.data() + pn + 4, mask.data())) return Step::End;
  const std::uint8_t first = b[0] ^ (mask[0] & 0x0f);
  const std::size_t pn_len = (first & 3) + 1;
  if (pn + pn_len > b.size() || pn + *length > b.size() || *length < pn_len) return Step::End;

  // Per-thread scratch: the associated data and the opened payload live only
  // for this call, and reusing them spares a reader its allocations.
  thread_local base::Bytes aad;
  thread_local base::Bytes plain;
  aad.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(pn + pn_len));
  aad[0] = first;
  std::array<std::uint8_t, 12> nonce = keys->iv;
  for (std::size_t i = 0; i < pn_len; ++i) {
    aad[pn + i] ^= mask[1 + i];
    nonce[nonce.size() - pn_len + i] ^= aad[pn + i];
  }
  if (!quic_aead_open(*keys, nonce, aad, b.subspan(pn + pn_len, *length - pn_len), plain)) return Step::End;
  return read_frames(plain);
}

QuicClientHelloReader::Step QuicClientHelloReader::read_frames(ConstByteSpan p) {
  constexpr std::uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03, kCrypto = 0x06,
                          kConnectionClose = 0x1c;
  for (std::size_t pos = 0; pos < p.size();) {
    // Clients pad their Initials to 1200 bytes: skip a run of PADDING at once.
    if (p[pos] == kPadding) {
      pos = static_cast<std::size_t>(
          std::find_if(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end(), [](std::uint8_t b) { return b != 0; }) -
          p.begin());
      continue;
    }
    const auto type = read_varint(p, pos);
    if (!type) return Step::End;
    switch (*type) {
      case kPadding:
      case kPing: break;
      case kAck:
      case kAckEcn: {
        if (!skip_varints(p, pos, 2)) return Step::End;
        const auto ranges = read_field(p, pos);
        // Each range is two varints of at least one byte each.
        if (!ranges || !skip_varints(p, pos, 1) || *ranges > (p.size() - pos) / 2) return Step::End;
        if (!skip_varints(p, pos, static_cast<int>(*ranges) * 2)) return Step::End;
        if (*type == kAckEcn && !skip_varints(p, pos, 3)) return Step::End;
        break;
      }
      case kCrypto: {
        const auto offset = read_field(p, pos);
        const auto len = offset ? read_field(p, pos) : std::nullopt;
        if (!len || p.size() - pos < *len) return Step::End;
        if (!store_crypto(*offset, p.subspan(pos, *len))) return Step::End;
        pos += *len;
        break;
      }
      case kConnectionClose: {
        if (!skip_varints(p, pos, 2)) return Step::End;
        const auto reason = read_field(p, pos);
        if (!reason || p.size() - pos < *reason) return Step::End;
        pos += *reason;
        break;
      }
      default: return Step::End;
    }
  }
  return try_client_hello();
}

bool QuicClientHelloReader::store_crypto(std::uint64_t offset, ConstByteSpan data) {
  const std::uint64_t end = offset + data.size();
  if (end > kQuicCryptoLimit) return false;
  if (crypto_.size() < end) crypto_.resize(end, 0);
  std::copy(data.begin(), data.end(), crypto_.begin() + static_cast<std::ptrdiff_t>(offset));
  ranges_.emplace_back(offset, end);
  std::ranges::stable_sort(ranges_, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
  std::size_t kept = 0;
  for (const auto& r : ranges_) {
    if (kept > 0 && r.first <= ranges_[kept - 1].second) {
      ranges_[kept - 1].second = std::max(ranges_[kept - 1].second, r.second);
    } else {
      ranges_[kept++] = r;
    }
  }
  ranges_.resize(kept);
  return true;
}

QuicClientHelloReader::Step QuicClientHelloReader::try_client_hello() {
  const std::size_t n = crypto_.size();
  const bool complete = ranges_.size() == 1 && ranges_[0].first == 0 && ranges_[0].second == n && n >= 5 &&
                        4 + std::size_t{base::wire::load_be16(ConstByteSpan(crypto_).subspan(2))} == n;
  if (!complete) return Step::Continue;
  auto sni = parse_client_hello_sni(crypto_);
  if (!sni) return Step::End;
  host_ = std::move(*sni);
  return Step::Found;
}

}  // namespace vexa::sniffer
