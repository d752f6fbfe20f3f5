/*
 * Builds and opens the sealed headers that start a VMess connection, for client and server. A
 * client calls seal_request_header; a server gives the first 42 bytes to open_request_prelude,
 * reads sealed_len more and passes them with the prelude to open_request_body. The response runs
 * the other way: seal_response_header writes a sealed length and a sealed payload, which
 * open_response_length and open_response_payload undo in that order. Both ends derive the
 * AES-128-GCM keys and nonces themselves, so labels and path order must agree.
 */
#include "proto/vmess/header.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/fnv.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/hash.hpp"

namespace vexa::proto::vmess {

namespace {

constexpr std::uint8_t kVersion = 1;
// Exclusive bound: open_response_length accepts 65519 and refuses 65520.
constexpr std::size_t kMaxResponseLen = 65520;

using Nonce12 = std::array<std::uint8_t, 12>;

crypto::AeadContext gcm(const Key16& key) {
  auto ctx = crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm, key);
  if (!ctx) std::abort();  // a 16-byte key always makes AES-128-GCM
  return std::move(*ctx);
}

// `data` sealed in place, its tag appended.
void seal_appending(base::Bytes& out, std::size_t from, const Key16& key, const Nonce12& nonce,
                    base::ConstByteSpan aad) {
  // Room for the tag comes first, because the span handed to seal_in_place runs from `from` to the
  // new end and covers plaintext and tag. Bytes before `from` stay as they are.
  out.resize(out.size() + crypto::kAeadTagLen);
  if (!gcm(key).seal_in_place(nonce, base::ByteSpan(out).subspan(from), aad)) {
    std::abort();  // AES-128-GCM seal 不应失败（nonce=12B, plaintext 远小于上限）
  }
}

std::size_t address_len(const RequestTarget& target) {
  switch (target.type) {
    case AddressType::Ipv4: return 4;
    case AddressType::Ipv6: return 16;
    // The leading length byte counts too: a 4-byte name gives 5. An empty address yields 0 rather
    // than reading a byte that isn't there.
    case AddressType::Domain: return target.address.empty() ? 0 : std::size_t{1} + target.address[0];
  }
  return 0;
}

base::Result<AddressType> address_type(std::uint8_t code) {
  switch (code) {
    case 1: return AddressType::Ipv4;
    case 2: return AddressType::Domain;
    case 3: return AddressType::Ipv6;
    default: return base::fail(base::message("vmess: unknown address type " + std::to_string(code)));
  }
}

struct HeaderKeys {
  Key16 length_key;
  Nonce12 length_nonce;
  Key16 key;
  Nonce12 nonce;
};

HeaderKeys header_keys(const CommandKey& key, const AuthId& auth_id, std::span<const std::uint8_t, 8> nonce) {
  const auto lab = [](std::string_view l) { return base::text_bytes(l); };
  return HeaderKeys{
      kdf16(key, {lab(label::kHeaderLengthKey), auth_id, nonce}),
      kdf12(key, {lab(label::kHeaderLengthNonce), auth_id, nonce}),
      kdf16(key, {lab(label::kHeaderKey), auth_id, nonce}),
      kdf12(key, {lab(label::kHeaderNonce), auth_id, nonce}),
  };
}

}  // namespace

base::Result<base::Bytes> request_plaintext(const RequestSecrets& secrets, Security security, Command command,
                                            const RequestTarget& target) {
  const bool addressed = command != Command::Mux;
  // An empty domain would pass the size comparison as 0 == 0, hence the separate test. For a
  // domain the length byte must match what follows it.
  if (addressed && (target.address.size() != address_len(target) || target.address.empty()))
    return base::fail(base::message("vmess: request address does not match its type"));
  if (secrets.padding.size() > 15) return base::fail(base::message("vmess: padding longer than 15 bytes"));
  base::Bytes out;
  out.reserve(45 + target.address.size() + secrets.padding.size());
  base::WireWriter w(out);
  w.u8(kVersion).bytes(secrets.body_iv).bytes(secrets.body_key).u8(secrets.response_auth).u8(kOptionChunkStream);
  // Padding length in the high nibble, cipher in the low one: 5 bytes of padding with Aes128Gcm
  // give 0x53. A length of 16 would not fit, hence the limit above.
  w.u8(static_cast<std::uint8_t>((secrets.padding.size() << 4) | static_cast<std::uint8_t>(security)));
  w.u8(0).u8(static_cast<std::uint8_t>(command));
  if (addressed) w.be16(target.port).u8(static_cast<std::uint8_t>(target.type)).bytes(target.address);
  w.bytes(secrets.padding);
  // The checksum is computed before its own four bytes are appended, so it covers everything from
  // the version to the padding.
  w.be32(base::fnv1a32(out));
  return out;
}

base::Result<base::Bytes> seal_request_header(const CommandKey& key, const RequestSecrets& secrets,
                                              std::uint64_t unix_seconds, Security security, Command command,
                                              const RequestTarget& target) {
  auto plain = request_plaintext(secrets, security, command, target);
  if (!plain) return base::fail(std::move(plain.error()));
  const AuthId auth_id = make_auth_id(key, unix_seconds, secrets.auth_id_random);
  const HeaderKeys keys = header_keys(key, auth_id, secrets.nonce);
  base::Bytes out;
  out.reserve(kRequestPreludeLen + plain->size() + crypto::kAeadTagLen);
  base::WireWriter w(out);
  w.bytes(auth_id);
  // The narrowing loses nothing: the largest header is 45 + 256 + 15 = 316 bytes.
  w.be16(static_cast<std::uint16_t>(plain->size()));
  // Seals only the two length bytes; the AuthID in front stays readable and is authenticated as
  // associated data, here and for the header below.
  seal_appending(out, auth_id.size(), keys.length_key, keys.length_nonce, auth_id);
  w.bytes(secrets.nonce);
  const std::size_t body = out.size();
  w.bytes(*plain);
  seal_appending(out, body, keys.key, keys.nonce, auth_id);
  return out;
}

base::Result<RequestPrelude> open_request_prelude(std::span<const std::uint8_t, kRequestPreludeLen> in,
                                                  AuthIdChecker& checker, std::span<const CommandKey> keys,
                                                  std::uint64_t now) {
  RequestPrelude prelude;
  std::copy_n(in.begin(), 16, prelude.auth_id.begin());
  std::copy_n(in.begin() + 34, 8, prelude.nonce.begin());
  // accept turns the AuthID into an index into `keys`, so `keys` must follow the checker's own
  // numbering of users. An index past its end is refused like an unknown user.
  auto user = checker.accept(prelude.auth_id, now);
  if (!user || *user >= keys.size()) return base::fail(base::message("vmess: invalid user"));
  prelude.user = *user;
  const HeaderKeys hk = header_keys(keys[*user], prelude.auth_id, prelude.nonce);
  std::array<std::uint8_t, 18> length{};
  std::copy_n(in.begin() + 16, length.size(), length.begin());
  if (!gcm(hk.length_key).open_in_place(hk.length_nonce, length, prelude.auth_id))
    return base::fail(base::message("vmess: header length open failed"));
  prelude.sealed_len = std::size_t{base::wire::load_be16(length)} + crypto::kAeadTagLen;
  return prelude;
}

base::Result<OpenedRequest> open_request_body(const CommandKey& key, const RequestPrelude& prelude,
                                              base::ByteSpan sealed) {
  const HeaderKeys hk = header_keys(key, prelude.auth_id, prelude.nonce);
  if (!gcm(hk.key).open_in_place(hk.nonce, sealed, prelude.auth_id))
    return base::fail(base::message("vmess: header open failed"));
  const base::ConstByteSpan plain = sealed.first(sealed.size() - crypto::kAeadTagLen);
  const auto malformed = [] { return base::fail(base::message("vmess: malformed request header")); };
  // Without this test the subtraction below would wrap for a plaintext shorter than its checksum.
  if (plain.size() < 4) return malformed();
  const auto body = plain.first(plain.size() - 4);
  if (base::fnv1a32(body) != base::wire::load_be32(plain.subspan(body.size())))
    return base::fail(base::message("vmess: request header checksum mismatch"));
  base::WireReader r(body);
  OpenedRequest req;
  auto version = r.u8();
  auto iv = r.take(16);
  auto bkey = r.take(16);
  auto v = r.u8();
  auto option = r.u8();
  auto pad_sec = r.u8();
  auto reserved = r.u8();
  auto command = r.u8();
  // The eight reads are tested together before the first is dereferenced, so a header cut within
  // its 38 fixed bytes ends here. The reserved byte's value is ignored.
  if (!version || !iv || !bkey || !v || !option || !pad_sec || !reserved || !command) return malformed();
  if (*version != kVersion) return base::fail(base::message("vmess: unknown request version"));
  std::copy(iv->begin(), iv->end(), req.body_iv.begin());
  std::copy(bkey->begin(), bkey->end(), req.body_key.begin());
  req.response_auth = *v;
  req.option = *option;
  // Kept as a raw number and not checked against Security, so the caller has to handle unlisted
  // ciphers.
  req.security = static_cast<std::uint8_t>(*pad_sec & 0x0F);
  const std::size_t padding = *pad_sec >> 4;
  if (*command < 1 || *command > 3) return base::fail(base::message("vmess: unknown command"));
  req.command = static_cast<Command>(*command);
  if (req.command != Command::Mux) {
    auto port = r.be16();
    auto type_code = r.u8();
    if (!port || !type_code) return malformed();
    auto type = address_type(*type_code);
    if (!type) return base::fail(std::move(type.error()));
    req.target.port = *port;
    req.target.type = *type;
    base::WireResult<base::ConstByteSpan> addr = std::unexpected(base::WireError{});
    if (*type == AddressType::Domain) {
      // Only peeked, so that take returns the length byte together with the name, the form
      // RequestTarget keeps: a length of 4 takes 5 bytes.
      auto len = r.peek(1);
      if (!len) return malformed();
      addr = r.take(std::size_t{1} + (*len)[0]);
    } else {
      addr = r.take(*type == AddressType::Ipv4 ? 4 : 16);
    }
    if (!addr) return malformed();
    req.target.address.assign(addr->begin(), addr->end());
  }
  // What is left must be exactly the padding. A 54-byte IPv4 header with padding 5 has 50 bytes
  // before the checksum; 38 fixed, 3 for port and type and 4 of address leave 5.
  if (r.remaining() != padding) return malformed();
  return req;
}

Key16 response_secret(const Key16& request_secret) {
  std::array<std::uint8_t, 32> digest{};
  if (!crypto::hash(crypto::Digest::Sha256, request_secret, digest)) std::abort();
  Key16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// Keys and nonces depend on nothing but the response key and IV, so a pair must seal one response
// only; a second would repeat GCM nonces.
std::array<std::uint8_t, kResponseHeaderLen> seal_response_header(const Key16& response_key, const Key16& response_iv,
                                                                  std::uint8_t response_auth, std::uint8_t option) {
  base::Bytes out;
  out.reserve(kResponseHeaderLen);
  base::WireWriter w(out);
  // The announced length counts the payload without its tag: 2 + 16 bytes here, then 4 + 16, make
  // the 38.
  w.be16(4);
  seal_appending(out, 0, kdf16(response_key, {base::text_bytes(label::kResponseLengthKey)}),
                 kdf12(response_iv, {base::text_bytes(label::kResponseLengthIv)}), {});
  w.u8(response_auth).u8(option).u8(0).u8(0);
  seal_appending(out, kResponseLengthBlockLen, kdf16(response_key, {base::text_bytes(label::kResponseKey)}),
                 kdf12(response_iv, {base::text_bytes(label::kResponseIv)}), {});
  std::array<std::uint8_t, kResponseHeaderLen> sealed{};
  std::copy(out.begin(), out.end(), sealed.begin());
  return sealed;
}

base::Result<std::size_t> open_response_length(const Key16& response_key, const Key16& response_iv,
                                               std::span<const std::uint8_t, kResponseLengthBlockLen> block) {
  std::array<std::uint8_t, kResponseLengthBlockLen> copy{};
  std::copy(block.begin(), block.end(), copy.begin());
  if (!gcm(kdf16(response_key, {base::text_bytes(label::kResponseLengthKey)}))
           .open_in_place(kdf12(response_iv, {base::text_bytes(label::kResponseLengthIv)}), copy))
    return base::fail(base::message("length block GCM open failed"));
  // For a header from seal_response_header this is 4, and the caller then needs 20 bytes.
  const std::size_t len = base::wire::load_be16(copy);
  if (len >= kMaxResponseLen) return base::fail(base::message("payload block GCM open failed"));
  return len;
}

base::Result<> open_response_payload(const Key16& response_key, const Key16& response_iv, std::uint8_t response_auth,
                                     base::ByteSpan sealed) {
  if (sealed.size() < crypto::kAeadTagLen ||
      !gcm(kdf16(response_key, {base::text_bytes(label::kResponseKey)}))
           .open_in_place(kdf12(response_iv, {base::text_bytes(label::kResponseIv)}), sealed))
    return base::fail(base::message("payload block GCM open failed"));
  const auto plain = sealed.first(sealed.size() - crypto::kAeadTagLen);
  if (plain.size() < 4) return base::fail(base::message("unexpected buffer length"));
  // The server echoes the byte the client drew for this request, which ties the response to it.
  if (plain[0] != response_auth) return base::fail(base::message("unexpected response header"));
  // seal_response_header writes 0 here; bytes 1 and 3 are not examined.
  if (plain[2] != 0) return base::fail(base::message("dynamic port is not supported now"));
  return {};
}

}  // namespace vexa::proto::vmess
