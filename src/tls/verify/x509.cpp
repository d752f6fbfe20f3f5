/*
 * Turns DER certificates and revocation lists into owned library objects and reads out of them the
 * values that path checking needs. Both parsers share one template, which rejects bad or trailing
 * bytes before a handle is returned. The readers then take that handle or a part of it, such as a
 * name, a time or an algorithm, and return copies in this library's own types. No state is kept
 * between calls apart from two constant identifier tables.
 */
#include "tls/verify/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <ctime>

#include "base/ip.hpp"
#include "tls/verify/der.hpp"

namespace vexa::tls::verify::x509 {

namespace {

// Distinguishes "not DER" from "DER with something after it": the
// library's decoder accepts a prefix, so the length is read first.
std::optional<PathFailure> whole_element(base::ConstByteSpan der) {
  // The header and length are read before the library sees the input, so an element with bytes
  // left over gives TrailingData, while one that cannot be read gives MalformedDer.
  const auto element = der_read(der);
  if (!element) return PathFailure{PathCode::MalformedDer};
  if (!element->rest.empty()) return PathFailure{PathCode::TrailingData};
  return std::nullopt;
}

// Decode is one of the d2i functions; T takes ownership of its result at once, so the early return
// after a decode cannot leak it.
template <class T, class Decode>
std::expected<T, PathFailure> decode_whole(base::ConstByteSpan der, Decode decode) {
  if (auto failure = whole_element(der)) return std::unexpected(*failure);
  const unsigned char* p = der.data();
  T value(decode(nullptr, &p, static_cast<long>(der.size())));
  if (!value) return std::unexpected(PathFailure{PathCode::MalformedDer});
  // The decoder moves p past what it consumed, so anything short of the end means that part of the
  // input was not used.
  if (p != der.data() + der.size()) return std::unexpected(PathFailure{PathCode::TrailingData});
  return value;
}

// Days from 1970-01-01 to a proleptic Gregorian date, in 64 bits whatever
// the width of the C library's time_t.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; this
  // keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

codec::KeyPurpose purpose_of(const ASN1_OBJECT* object) {
  char text[128];
  // The last argument asks for dotted numbers rather than a registered name. The returned length
  // is that of the full text, so a value of 128 or more means it was cut, and the identifier is
  // then left empty and reported as Other.
  const int len = OBJ_obj2txt(text, sizeof text, object, 1);
  std::vector<std::uint64_t> oid;
  if (len > 0 && static_cast<std::size_t>(len) < sizeof text) {
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
      std::uint64_t component = 0;
      const auto [next, ec] = std::from_chars(p, end, component);
      if (ec != std::errc()) break;
      oid.push_back(component);
      // Steps over the dot between components: "1.3.6" yields 1, 3 and 6.
      p = next < end && *next == '.' ? next + 1 : next;
      if (next == end) break;
    }
  }
  static const std::vector<std::uint64_t> kServerAuth{1, 3, 6, 1, 5, 5, 7, 3, 1};
  static const std::vector<std::uint64_t> kClientAuth{1, 3, 6, 1, 5, 5, 7, 3, 2};
  if (oid == kServerAuth) return {codec::KeyPurpose::Kind::ServerAuth, {}};
  if (oid == kClientAuth) return {codec::KeyPurpose::Kind::ClientAuth, {}};
  return {codec::KeyPurpose::Kind::Other, std::move(oid)};
}

}  // namespace

std::expected<CertPtr, PathFailure> parse_certificate(base::ConstByteSpan der) {
  return decode_whole<CertPtr>(der, d2i_X509);
}

std::expected<CrlPtr, PathFailure> parse_crl(base::ConstByteSpan der) {
  return decode_whole<CrlPtr>(der, d2i_X509_CRL);
}

unsigned long name_hash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  // A failed hash gives 0, which a caller cannot tell from a name whose hash is 0.
  return ok == 1 ? hash : 0;
}

base::Bytes encode(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  base::Bytes out(static_cast<std::size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a copy. The first call, with a null
  // output, only measures the length.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::optional<codec::UnixSeconds> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // tm counts years from 1900 and months from 0, while days_from_civil takes the full year and
  // months from 1.
  const std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  const std::int64_t seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // Times before 1970 are clamped to 0, so they still compare as long past instead of wrapping to
  // a huge unsigned value.
  if (seconds < 0) return codec::UnixSeconds{0};
  return static_cast<codec::UnixSeconds>(seconds);
}

std::vector<std::string> presented_names(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length is passed explicitly, so a zero byte inside the name stays part of it and does
      // not end it early.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(ip);
      // Four bytes make an IPv4 address and sixteen an IPv6 one; an entry of another length is
      // left out of the list.
      if (ASN1_STRING_length(ip) == 4) {
        names.push_back(base::IpAddr::v4(b[0], b[1], b[2], b[3]).to_string());
      } else if (ASN1_STRING_length(ip) == 16) {
        base::IpAddr::V6Bytes v6{};
        std::copy(b, b + 16, v6.begin());
        names.push_back(base::IpAddr::v6(v6).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::optional<std::vector<codec::KeyPurpose>> key_purposes(X509* cert) {
  // The library sets this to -1 when the extension is absent and to another value when it is
  // repeated or does not decode. That separates no restriction from an unreadable one.
  int critical = -1;
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr));
  if (usages == nullptr) {
    if (critical == -1) return std::nullopt;  // absent
    return std::vector<codec::KeyPurpose>{};  // present but unreadable: counts as allowing nothing
  }
  std::vector<codec::KeyPurpose> purposes;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) purposes.push_back(purpose_of(sk_ASN1_OBJECT_value(usages, i)));
  EXTENDED_KEY_USAGE_free(usages);
  return purposes;
}

base::Bytes algorithm_contents(const X509_ALGOR* algorithm) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_ALGOR(algorithm, &der);
  base::Bytes out;
  if (len > 0) {
    // The encoder allocates the complete SEQUENCE; der_read strips its header so that the contents
    // alone are copied before the buffer is freed.
    const auto element = der_read(base::ConstByteSpan(der, static_cast<std::size_t>(len)));
    if (element) out.assign(element->contents.begin(), element->contents.end());
  }
  OPENSSL_free(der);
  return out;
}

std::optional<crypto::PublicKey> decoded_key(X509* cert) { return crypto::PublicKey::share(X509_get0_pubkey(cert)); }

SubjectKey subject_key(X509* cert) {
  SubjectKey out;
  const unsigned char* key = nullptr;
  int key_len = 0;
  X509_ALGOR* algorithm = nullptr;
  // The key and algorithm pointers are borrowed from the certificate, so both are copied out. If
  // the call fails, both fields stay empty.
  if (X509_PUBKEY_get0_param(nullptr, &key, &key_len, &algorithm, X509_get_X509_PUBKEY(cert)) == 1) {
    out.algorithm = algorithm_contents(algorithm);
    if (key != nullptr && key_len > 0) out.key.assign(key, key + key_len);
  }
  return out;
}

}  // namespace vexa::tls::verify::x509
