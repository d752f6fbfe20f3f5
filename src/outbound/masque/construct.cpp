/*
 * Checks a masque entry, turns it into MasqueSettings and can sign a client certificate with the
 * entry's key. build_masque calls prepare_masque, which decodes both keys, reads the local
 * addresses, checks the keys and fills the settings. No certificate is made on that path:
 * client_certificate later signs from the stored key bytes and start time, through the same
 * parse_client_key that the check used. The functions share OpenSSL's per-thread error queue, so
 * the parsers clear it first and crypto_error drains it.
 */
#include "outbound/masque/construct.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::masque {

namespace {

using base::message;

// The free function is a template argument, so the deleter carries no state and the pointers can
// be made from a raw pointer alone.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PubkeyPtr = std::unique_ptr<X509_PUBKEY, Freer<X509_PUBKEY, X509_PUBKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// The reason of the earliest error the library queued (the most specific
// one), and the queue emptied, so that nothing stale reaches a later call.
std::string crypto_error() {
  const unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  // The reason is null for an empty queue or a code without a text, and a std::string must not be
  // built from null.
  return reason != nullptr ? reason : "unknown error";
}

// id-ecPublicKey, 1.2.840.10045.2.1, as its DER content bytes.
constexpr std::array<std::uint8_t, 7> kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// The key kinds a client certificate can be made for, each with the digest
// it signs with (none: the scheme has its own).
struct KeyKind {
  int base_id;
  int curve_nid;  // NID_undef unless an EC key
  const EVP_MD* (*digest)();
};
// Ed25519 takes no separate digest, and X509_sign expects null for it; a function returning null
// lets every row be called the same way.
const EVP_MD* no_digest() { return nullptr; }
constexpr KeyKind kKeyKinds[] = {
    {EVP_PKEY_ED25519, NID_undef, &no_digest}, {EVP_PKEY_EC, NID_X9_62_prime256v1, &EVP_sha256},
    {EVP_PKEY_EC, NID_secp384r1, &EVP_sha384}, {EVP_PKEY_EC, NID_secp521r1, &EVP_sha512},
    {EVP_PKEY_RSA, NID_undef, &EVP_sha256},
};

// Matches base type and curve together. An EC key on a curve outside the table, such as secp256k1,
// gives null, while RSA is matched without regard to its size.
const KeyKind* kind_of(const EVP_PKEY* key) {
  const int base_id = EVP_PKEY_get_base_id(key);
  int curve = NID_undef;
  if (base_id == EVP_PKEY_EC) {
    std::array<char, 64> name{};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) return nullptr;
    // The group name is a short name the object table knows: a P-256 key gives "prime256v1", which
    // becomes NID_X9_62_prime256v1. An unknown name becomes NID_undef, which no EC row carries.
    curve = OBJ_txt2nid(name.data());
  }
  for (const KeyKind& kind : kKeyKinds)
    if (kind.base_id == base_id && kind.curve_nid == curve) return &kind;
  return nullptr;
}

// A DER input as the library's length type takes it.
std::optional<long> der_length(base::ConstByteSpan der) {
  // long has 32 bits on some platforms, where a larger size would not survive the cast.
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return std::nullopt;
  return static_cast<long>(der.size());
}

// "YYYYMMDDHHMMSSZ" of a Unix time, the form certificate times are set from.
std::string generalized_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  // floor rounds towards the past even before 1970, so the time of day is never negative: -1 gives
  // 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  std::array<char, 32> text{};
  // For example, 1700000000 becomes "20231114221320Z".
  std::snprintf(text.data(), text.size(), "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text.data();
}

constexpr std::int64_t kCertificateLifetime = 24 * 60 * 60;

}  // namespace

// Reads the outer structure and judges the algorithm identifier alone; the curve in its parameters
// is not looked at.
base::Result<void> check_peer_public_key(base::ConstByteSpan der) {
  ERR_clear_error();
  const auto len = der_length(der);
  if (!len) return base::fail(message("masque: parse peer public key: too long"));
  // The parser advances p past what it consumed, which the trailing data test below relies on.
  const unsigned char* p = der.data();
  const PubkeyPtr key(d2i_X509_PUBKEY(nullptr, &p, *len));
  if (!key) return base::fail(message("masque: parse peer public key: " + crypto_error()));
  // Drops whatever a successful parse may have queued, so that a later crypto_error does not
  // report it.
  ERR_clear_error();
  // An uncompressed P-256 key takes 91 bytes; given 92, p stops one short of the end and the key
  // is refused.
  if (p != der.data() + der.size()) return base::fail(message("masque: peer public key has trailing data"));
  // Borrowed from key: it must not be freed and is valid only while key lives.
  ASN1_OBJECT* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key.get()) != 1 || algorithm == nullptr)
    return base::fail(message("masque: parse peer public key: " + crypto_error()));
  const std::size_t oid_len = OBJ_length(algorithm);
  const unsigned char* oid = OBJ_get0_data(algorithm);
  if (oid == nullptr || !std::ranges::equal(std::span(oid, oid_len), kEcPublicKeyOid))
    return base::fail(message("masque: peer public key is not ECDSA"));
  return {};
}

namespace {

// The entry's PKCS#8 key, parsed whole, with the kind it signs as.
struct ClientKey {
  PkeyPtr key;
  const KeyKind* kind = nullptr;
};

// Each refusal gives the same text and empties the error queue, so the library's own reason is not
// passed on.
base::Result<ClientKey> parse_client_key(base::ConstByteSpan der) {
  ERR_clear_error();
  const auto refuse_key = [] {
    ERR_clear_error();
    return base::fail(message("masque: parse EC private key: Could not parse key pair"));
  };
  const auto len = der_length(der);
  if (!len) return refuse_key();
  const unsigned char* p = der.data();
  const Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, *len));
  // A null result and bytes left over after the structure are refused alike.
  if (!info || p != der.data() + der.size()) return refuse_key();
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  // kind_of needs a real key, so a failed conversion skips it; that case and an unsupported kind
  // both end as null.
  const KeyKind* kind = key ? kind_of(key.get()) : nullptr;
  if (kind == nullptr) return refuse_key();
  // kind points into the constant table, so it stays valid however long the ClientKey lives.
  return ClientKey{std::move(key), kind};
}

}  // namespace

// Uses the parser that signing uses and drops the key, so bytes accepted here are not refused
// later for their form or kind.
base::Result<void> check_client_key(base::ConstByteSpan der) {
  auto parsed = parse_client_key(der);
  if (!parsed) return base::fail(std::move(parsed.error()));
  return {};
}

base::Result<base::Bytes> self_signed_certificate(base::ConstByteSpan der, std::int64_t not_before) {
  auto parsed = parse_client_key(der);
  if (!parsed) return base::fail(std::move(parsed.error()));
  EVP_PKEY* const key = parsed->key.get();
  const KeyKind* const kind = parsed->kind;

  // Reads the error queue when called, so it has to run right after the failing step, before other
  // library calls.
  const auto refuse_sign = [] { return base::fail(message("masque: self-sign client cert: " + crypto_error())); };
  const X509Ptr cert(X509_new());
  if (!cert) return refuse_sign();
  // Owned by the certificate: edits go straight into it, and it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  static constexpr unsigned char kCommonName[] = "masque client";
  const std::string from = generalized_time(not_before);
  // With not_before 1700000000 the end is 1700086400, written "20231115221320Z".
  const std::string until = generalized_time(not_before + kCertificateLifetime);
  // The chain stops at the first failure, and its order matters. The common name goes in before
  // the subject is copied as issuer, which makes the two equal, as a self-signed certificate
  // needs. Signing comes last because the signature covers the other fields; it returns the
  // signature's size, hence the test for more than 0.
  const bool made = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), name) == 1 &&
                    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), from.c_str()) == 1 &&
                    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), until.c_str()) == 1 &&
                    X509_set_pubkey(cert.get(), key) == 1 && X509_sign(cert.get(), key, kind->digest()) > 0;
  if (!made) return refuse_sign();
  // The first call, with a null output, only measures; the second writes into a buffer of that
  // size.
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return refuse_sign();
  base::Bytes out(static_cast<std::size_t>(size));
  // A separate pointer, because the encoder moves it past the bytes it writes.
  unsigned char* q = out.data();
  if (i2d_X509(cert.get(), &q) != size) return refuse_sign();
  return out;
}

// Signs anew on each call; the validity still counts from the stored time, not from the call.
base::Result<base::Bytes> MasqueTlsMaterial::client_certificate() const {
  return self_signed_certificate(private_key, certificate_not_before);
}

// The first failing step decides the error, so reordering the steps changes what a user with
// several mistakes is told.
base::Result<MasqueSettings> prepare_masque(MasqueOption option, const options::BuildContext& ctx) {
  auto private_key = base::base64_decode_lenient(option.private_key, base::Base64Mode::Standard);
  if (!private_key)
    return base::fail(message("failed to decode private key: " + base::base64_error_text(private_key.error())));
  auto public_key = base::base64_decode_lenient(option.public_key, base::Base64Mode::Standard);
  if (!public_key)
    return base::fail(message("failed to decode public key: " + base::base64_error_text(public_key.error())));

  auto addresses = options::local_addresses(option.ip, option.ipv6);
  if (!addresses) return base::fail(std::move(addresses.error()));

  std::string uri = option.uri.empty() ? std::string(kDefaultUri) : std::move(option.uri);
  std::string server_name = option.sni.empty() ? std::string(kDefaultServerName) : std::move(option.sni);

  // A clock from the context takes precedence over the system's; the value becomes the start of
  // the certificate's validity.
  const std::int64_t now = ctx.deps.clock ? ctx.deps.clock->unix_time_now() : base::unix_time_now();

  // The TLS layer reports what it refuses of the material as an error of
  // its own, the reason inside.
  const auto tls_refusal = [](base::BaseError error) {
    return base::fail(message("failed to prepare TLS config: unexpected error: " + error.message()));
  };
  // Parsing a key costs far more than the rest of the entry: the entries of
  // one load that share a key have it checked once.
  const auto check_once = [&](std::string_view step, base::ConstByteSpan der,
                              base::Result<void> (*check)(base::ConstByteSpan)) {
    // derive_once works with functions that yield bytes, so a passed check is expressed as empty
    // Bytes. The step name differs between the two checks, which keeps their results distinct.
    return options::derive_once(ctx.deps.derivations.get(), step, der,
                                [check](base::ConstByteSpan bytes) -> base::Result<base::Bytes> {
                                  if (auto ok = check(bytes); !ok) return base::fail(std::move(ok.error()));
                                  return base::Bytes();
                                });
  };
  // Both checks read the decoded keys in place, so they must run before the keys are moved into
  // the settings.
  if (auto checked = check_once("masque peer key", *public_key, &check_peer_public_key); !checked)
    return tls_refusal(checked.error());
  // Signing waits for the first dial; the key is checked here so that a
  // bad one still stops the entry.
  if (auto checked = check_once("masque client key", *private_key, &check_client_key); !checked)
    return tls_refusal(checked.error());

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  const bool udp = option.udp;
  // Initialisers run in the order written: base is given addr unmoved before dial_addr takes it,
  // and swapping them would hand base a moved-from string. option.basic is not moved either, as
  // ip_version is read from it afterwards.
  return MasqueSettings{
      .base = configured_base(AdapterType::Masque, option.basic, ctx, std::move(option.name), addr, udp),
      .dial_addr = std::move(addr),
      .tls = {.pinned_spki = std::move(*public_key),
              .private_key = std::move(*private_key),
              .certificate_not_before = now},
      .uri = std::move(uri),
      .server_name = std::move(server_name),
      .local_addresses = std::move(*addresses),
      .mtu = option.mtu,
      .cwnd = option.cwnd,
      .ip_version = option.basic.ip_version,
      .congestion_controller = std::move(option.congestion_controller),
  };
}

// A failed preparation returns before finish_unbuilt, which therefore receives only complete
// settings.
base::Result<OutboundAdapterPtr> build_masque(MasqueOption option, const options::BuildContext& ctx) {
  auto settings = prepare_masque(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::masque
