/*
 * Turns error values into text and into TLS alerts. Each error pairs a kind with an optional
 * detail, and the factories here set the two together so that later code can pick the detail by
 * kind or by type. Names come from tables indexed by the enum's numeric value, so a table and its
 * enum have to keep the same order. debug() gives a structural form with type names and fields,
 * while message() gives prose and often embeds the debug form of a nested detail. The alert
 * functions look at the kind, and at the nested detail's kind where the answer depends on it.
 * Nothing here keeps mutable shared state, so calls can come in any order.
 */
#include "tls/codec/error.hpp"

#include <array>

#include "base/text.hpp"

namespace vexa::tls::codec {

namespace {

using base::quoted;

// Entries stand in the order of InvalidMessage::Kind, since the enum value is the index:
// MissingData is 12 and must be the thirteenth string. A kind inserted in the middle of the enum
// without a string at the same place shifts the names after it, and nothing fails to compile.
constexpr std::string_view kInvalidMessageNames[] = {
    "CertificatePayloadTooLarge",
    "HandshakePayloadTooLarge",
    "InvalidCcs",
    "InvalidContentType",
    "InvalidCertificateStatusType",
    "InvalidCertRequest",
    "InvalidDhParams",
    "InvalidEmptyPayload",
    "InvalidKeyUpdate",
    "InvalidServerName",
    "MessageTooLarge",
    "MessageTooShort",
    "MissingData",
    "MissingKeyExchange",
    "NoSignatureSchemes",
    "TrailingData",
    "UnexpectedMessage",
    "UnknownProtocolVersion",
    "UnsupportedCompression",
    "UnsupportedCurveType",
    "UnsupportedKeyExchangeAlgorithm",
    "EmptyTicketValue",
    "IllegalEmptyList",
    "IllegalEmptyValue",
    "DuplicateExtension",
    "PreSharedKeyIsNotFinalExtension",
    "UnknownHelloRetryRequestExtension",
    "UnknownCertificateExtension",
};

// Turns each enumerator into a string literal with a trailing comma. The header expands the same
// two lists into the enums, so these two tables follow a change to a list without any edit here,
// unlike the handwritten ones.
#define VEXA_TLS_NAME(name) #name,
constexpr std::string_view kPeerMisbehavedNames[] = {VEXA_TLS_PEER_MISBEHAVED(VEXA_TLS_NAME)};
constexpr std::string_view kPeerIncompatibleNames[] = {VEXA_TLS_PEER_INCOMPATIBLE(VEXA_TLS_NAME)};
#undef VEXA_TLS_NAME

// Written by hand, so a new EchError or InconsistentKeys enumerator needs its string here at the
// same position.
constexpr std::string_view kEchErrorNames[] = {"InvalidConfigList", "NoCompatibleConfig", "SniRequired"};
constexpr std::string_view kInconsistentKeysNames[] = {"KeyMismatch", "Unknown"};

// Follows PeerCertificateError::Kind. The names ending in Context belong to the kinds whose
// factories attach data, and debug() prints the fields after them.
constexpr std::string_view kCertificateErrorNames[] = {
    "BadEncoding",
    "Expired",
    "ExpiredContext",
    "NotValidYet",
    "NotValidYetContext",
    "Revoked",
    "UnhandledCriticalExtension",
    "UnknownIssuer",
    "UnknownRevocationStatus",
    "ExpiredRevocationList",
    "ExpiredRevocationListContext",
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "NotValidForName",
    "NotValidForNameContext",
    "InvalidPurpose",
    "InvalidPurposeContext",
    "InvalidOcspResponse",
    "ApplicationVerificationFailure",
    "Other",
};

// Follows RevocationListError::Kind, whose order differs from the certificate kinds although
// several names are shared: BadSignature is 0 here and 11 in the certificate table. Using one
// table with the other enum would compile and print wrong names.
constexpr std::string_view kRevocationListErrorNames[] = {
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "InvalidCrlNumber",
    "InvalidRevokedCertSerialNumber",
    "IssuerInvalidForCrl",
    "Other",
    "ParseError",
    "UnsupportedCrlVersion",
    "UnsupportedCriticalExtension",
    "UnsupportedDeltaCrl",
    "UnsupportedIndirectCrl",
    "UnsupportedRevocationReason",
};

// Names for TlsError::debug(). It runs parallel to kTlsErrorTexts below, so a new kind needs an
// entry in both at the same index.
constexpr std::string_view kTlsErrorNames[] = {
    "InappropriateMessage",
    "InappropriateHandshakeMessage",
    "InvalidEncryptedClientHello",
    "InvalidMessage",
    "NoCertificatesPresented",
    "UnsupportedNameType",
    "DecryptError",
    "EncryptError",
    "PeerIncompatible",
    "PeerMisbehaved",
    "AlertReceived",
    "InvalidCertificate",
    "InvalidCertRevocationList",
    "General",
    "FailedToGetCurrentTime",
    "FailedToGetRandomBytes",
    "HandshakeNotComplete",
    "PeerSentOversizedRecord",
    "NoApplicationProtocol",
    "BadMaxFragmentSize",
    "InconsistentKeys",
    "Other",
};

// The texts of the kinds that carry nothing (empty for the others).
constexpr std::string_view kTlsErrorTexts[] = {
    "",
    "",
    "",
    "",
    "peer sent no certificates",
    "presented server name type wasn't supported",
    "cannot decrypt peer's message",
    "cannot encrypt message",
    "",
    "",
    "",
    "",
    "",
    "",
    "failed to get current time",
    "failed to get random bytes",
    "handshake not complete",
    "peer sent excess record size",
    "peer doesn't support any known protocol",
    "the supplied max_fragment_size was too small or large",
    "",
    "",
};

// N is deduced from the table, so the bounds check follows its length. A value past the end yields
// "?" instead of reading outside the array, which covers a table left shorter than its enum but
// not one in the wrong order. The returned view points to a string literal and so stays valid for
// the whole run.
template <class Enum, std::size_t N>
std::string_view indexed_name(const std::string_view (&names)[N], Enum value) {
  const auto at = static_cast<std::size_t>(value);
  return at < N ? names[at] : std::string_view("?");
}

// Renders as "[a, b]", and an empty vector as "[]". The separator goes before each item but the
// first, so none trails.
template <class T, class Render>
std::string list_text(const std::vector<T>& items, Render render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += render(items[i]);
  }
  out += ']';
  return out;
}

// The lambda fixes the call to a single argument, giving one hex string per item.
std::string hex_list(const std::vector<base::Bytes>& items) {
  return list_text(items, [](const base::Bytes& b) { return base::hex_lower(b); });
}

// Prints just one of the two optional fields, chosen by the caller from the kind. The other field
// was left empty by the factory, and printing it would suggest that an empty value had been
// received.
std::string signature_context_debug(std::string_view name, const SignatureAlgorithmContext& c, bool for_public_key) {
  std::string out = std::string(name) + " { signature_algorithm_id: " + base::hex_lower(c.signature_algorithm_id);
  if (for_public_key) out += ", public_key_algorithm_id: " + base::hex_lower(c.public_key_algorithm_id);
  else out += ", supported_algorithms: " + hex_list(c.supported_algorithms);
  return out + " }";
}

// The nested message is inserted as it is, without quoting.
std::string other_debug(const OtherError& error) { return "Other(OtherError(" + error.message() + "))"; }

// The limit's field name is a parameter because one TimeContext serves three kinds. With time 200
// and limit 100 an expired certificate gives "ExpiredContext { time: UnixTime(200), not_after:
// UnixTime(100) }".
std::string time_debug(std::string_view name, std::string_view limit_name, const TimeContext& c) {
  return std::string(name) + " { time: UnixTime(" + std::to_string(c.time) + "), " + std::string(limit_name) +
         ": UnixTime(" + std::to_string(c.limit) + ") }";
}

// An identifier with components 1, 3, 6 prints as "Other([1, 3, 6])". The oid is ignored for the
// two named purposes.
std::string key_purpose_debug(const KeyPurpose& p) {
  switch (p.kind) {
    case KeyPurpose::Kind::ServerAuth: return "ServerAuth";
    case KeyPurpose::Kind::ClientAuth: return "ClientAuth";
    case KeyPurpose::Kind::Other: break;
  }
  return "Other(" + list_text(p.oid, [](std::uint64_t n) { return std::to_string(n); }) + ")";
}

// "a", "a or b", "a, b or c".
std::string or_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last separator is the one before the final name. With three names, i = 1 compares 2 with
    // 3 and adds ", ", then i = 2 compares 3 with 3 and adds " or ".
    if (i != 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// Clamps at zero because the type is unsigned: 100 minus 160 would wrap to a huge number of
// seconds. Callers pass the larger time first, which is the verification time for an expiry and
// the limit for a start date.
UnixSeconds seconds_between(UnixSeconds later, UnixSeconds earlier) { return later > earlier ? later - earlier : 0; }

// Puts " or " between all neighbours, so three types read "a or b or c", unlike or_list, which
// uses commas before the last pair. An empty vector gives an empty string.
template <class E>
std::string joined_debug(const std::vector<E>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) out += " or ";
    out += debug_text(types[i]);
  }
  return out;
}

}  // namespace

// Adds the payload just for the kinds that have one, so the unused name_ and value_ of the others
// never show up.
std::string InvalidMessage::debug() const {
  const std::string name(indexed_name(kInvalidMessageNames, kind_));
  switch (kind_) {
    case Kind::MissingData:
    case Kind::TrailingData:
    case Kind::UnexpectedMessage:
    case Kind::IllegalEmptyList: return name + "(" + quoted(name_) + ")";
    case Kind::UnsupportedKeyExchangeAlgorithm:
      // value_ holds the algorithm as a number, and anything but DHE prints as ECDHE. A third
      // KeyExchangeAlgorithm would need its own case here.
      return name + (key_exchange_algorithm() == KeyExchangeAlgorithm::DHE ? "(DHE)" : "(ECDHE)");
    // The extension code is printed in decimal, for example "DuplicateExtension(51)".
    case Kind::DuplicateExtension: return name + "(" + std::to_string(value_) + ")";
    default: return name;
  }
}

std::string_view debug_name(PeerMisbehaved value) { return indexed_name(kPeerMisbehavedNames, value); }
std::string_view debug_name(EchError value) { return indexed_name(kEchErrorNames, value); }
std::string_view debug_name(InconsistentKeys value) { return indexed_name(kInconsistentKeysNames, value); }

// The kind alone can also be constructed directly, which leaves the configurations absent. This
// factory keeps the caller's distinction between no list and an empty list.
PeerIncompatible PeerIncompatible::server_rejected_ech(std::optional<std::vector<base::Bytes>> retry_configs) {
  PeerIncompatible out(Kind::ServerRejectedEncryptedClientHello);
  out.retry_configs_ = std::move(retry_configs);
  return out;
}

std::string PeerIncompatible::debug() const {
  std::string name(indexed_name(kPeerIncompatibleNames, kind_));
  if (kind_ != Kind::ServerRejectedEncryptedClientHello) return name;
  // An absent list prints "None" and a present but empty one "Some([])", so the two cases can be
  // told apart in a log.
  return name + "(" + (retry_configs_ ? "Some(" + hex_list(*retry_configs_) + ")" : std::string("None")) + ")";
}

// For Other the components are joined without brackets, so 1, 3, 6 reads "1, 3, 6".
// PeerCertificateError::message() builds its purpose sentence from this text.
std::string KeyPurpose::message() const {
  switch (kind) {
    case Kind::ServerAuth: return "server authentication";
    case Kind::ClientAuth: return "client authentication";
    case Kind::Other: break;
  }
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(oid[i]);
  }
  return out;
}

// The verification time comes first and the limit second, as in TimeContext. Both are the same
// integer type, so swapped arguments would compile and make the reported distance clamp to 0.
PeerCertificateError PeerCertificateError::expired(UnixSeconds time, UnixSeconds not_after) {
  return {Kind::ExpiredContext, TimeContext{time, not_after}};
}
PeerCertificateError PeerCertificateError::not_valid_yet(UnixSeconds time, UnixSeconds not_before) {
  return {Kind::NotValidYetContext, TimeContext{time, not_before}};
}
PeerCertificateError PeerCertificateError::expired_revocation_list(UnixSeconds time, UnixSeconds next_update) {
  return {Kind::ExpiredRevocationListContext, TimeContext{time, next_update}};
}
PeerCertificateError PeerCertificateError::unsupported_signature_algorithm(
    base::Bytes signature_algorithm_id, std::vector<base::Bytes> supported_algorithms) {
  // The trailing empty braces are the public key's algorithm, which this kind does not use.
  // debug() relies on the kind to know which field is filled.
  return {Kind::UnsupportedSignatureAlgorithmContext,
          SignatureAlgorithmContext{std::move(signature_algorithm_id), std::move(supported_algorithms), {}}};
}
PeerCertificateError PeerCertificateError::unsupported_signature_algorithm_for_public_key(
    base::Bytes signature_algorithm_id, base::Bytes public_key_algorithm_id) {
  // Here the list of supported algorithms is the field left empty.
  return {Kind::UnsupportedSignatureAlgorithmForPublicKeyContext,
          SignatureAlgorithmContext{std::move(signature_algorithm_id), {}, std::move(public_key_algorithm_id)}};
}
PeerCertificateError PeerCertificateError::not_valid_for_name(std::string expected,
                                                              std::vector<std::string> presented) {
  return {Kind::NotValidForNameContext, NameContext{std::move(expected), std::move(presented)}};
}
PeerCertificateError PeerCertificateError::invalid_purpose(KeyPurpose required, std::vector<KeyPurpose> presented) {
  return {Kind::InvalidPurposeContext, PurposeContext{std::move(required), std::move(presented)}};
}
PeerCertificateError PeerCertificateError::other(OtherError error) { return {Kind::Other, std::move(error)}; }

// Chooses the layout by the type of detail held, not by the kind. A variant holds one alternative
// at a time, so at most one branch applies and their order does not matter. A kind built without
// data matches none and prints its bare name.
std::string PeerCertificateError::debug() const {
  const std::string_view name = indexed_name(kCertificateErrorNames, kind_);
  if (const auto* t = time_context()) {
    // Three kinds are created with a TimeContext. The last arm stands for the revocation list one,
    // so a further timed kind would be labelled next_update until it gets its own arm.
    const std::string_view limit = kind_ == Kind::ExpiredContext       ? "not_after"
                                   : kind_ == Kind::NotValidYetContext ? "not_before"
                                                                       : "next_update";
    return time_debug(name, limit, *t);
  }
  if (const auto* s = signature_context()) {
    return signature_context_debug(name, *s, kind_ == Kind::UnsupportedSignatureAlgorithmForPublicKeyContext);
  }
  if (const auto* n = name_context()) {
    return std::string(name) + " { expected: " + quoted(n->expected) +
           ", presented: " + list_text(n->presented, quoted) + " }";
  }
  if (const auto* p = purpose_context()) {
    return std::string(name) + " { required: " + key_purpose_debug(p->required) +
           ", presented: " + list_text(p->presented, key_purpose_debug) + " }";
  }
  if (const auto* o = other_error()) return other_debug(*o);
  return std::string(name);
}

// Writes prose for time, name and purpose details. Other kinds fall back to debug(), so Revoked
// reads just "Revoked".
std::string PeerCertificateError::message() const {
  if (const auto* t = time_context()) {
    const std::string time = std::to_string(t->time);
    const std::string limit = std::to_string(t->limit);
    switch (kind_) {
      case Kind::ExpiredContext:
        return "certificate expired: verification time " + time + " (UNIX), but certificate is not valid after " +
               limit + " (" + std::to_string(seconds_between(t->time, t->limit)) + " seconds ago)";
      case Kind::NotValidYetContext:
        return "certificate not valid yet: verification time " + time +
               " (UNIX), but certificate is not valid before " + limit + " (" +
               std::to_string(seconds_between(t->limit, t->time)) + " seconds in future)";
      default:
        return "certificate revocation list expired: verification time " + time +
               " (UNIX), but CRL is not valid after " + limit + " (" +
               std::to_string(seconds_between(t->time, t->limit)) + " seconds ago)";
    }
  }
  if (const auto* n = name_context()) {
    std::string out = "certificate not valid for name " + quoted(n->expected) + "; certificate ";
    // Handled apart because or_list returns an empty string for no names, which would leave the
    // sentence without an end.
    if (n->presented.empty()) return out + "is not valid for any names (according to its subjectAltName extension)";
    return out + "is only valid for " + or_list(n->presented);
  }
  if (const auto* p = purpose_context()) {
    std::string out = "certificate does not allow extended key usage for " + p->required.message() + ", allows ";
    for (std::size_t i = 0; i < p->presented.size(); ++i) {
      if (i != 0) out += ", ";
      out += p->presented[i].message();
    }
    return out;
  }
  return debug();
}

RevocationListError RevocationListError::unsupported_signature_algorithm(
    base::Bytes signature_algorithm_id, std::vector<base::Bytes> supported_algorithms) {
  return {Kind::UnsupportedSignatureAlgorithmContext,
          SignatureAlgorithmContext{std::move(signature_algorithm_id), std::move(supported_algorithms), {}}};
}
RevocationListError RevocationListError::unsupported_signature_algorithm_for_public_key(
    base::Bytes signature_algorithm_id, base::Bytes public_key_algorithm_id) {
  return {Kind::UnsupportedSignatureAlgorithmForPublicKeyContext,
          SignatureAlgorithmContext{std::move(signature_algorithm_id), {}, std::move(public_key_algorithm_id)}};
}
RevocationListError RevocationListError::other(OtherError error) { return {Kind::Other, std::move(error)}; }

std::string RevocationListError::debug() const {
  // The certificate kinds have a table of their own, so this must stay the revocation list one.
  const std::string_view name = indexed_name(kRevocationListErrorNames, kind_);
  if (const auto* s = signature_context()) {
    return signature_context_debug(name, *s, kind_ == Kind::UnsupportedSignatureAlgorithmForPublicKeyContext);
  }
  if (const auto* o = other_error()) return other_debug(*o);
  return std::string(name);
}

TlsError TlsError::inappropriate_message(std::vector<ContentType> expect_types, ContentType got_type) {
  // The braces select the private constructor that takes kind and detail together, which keeps the
  // two in step.
  return {Kind::InappropriateMessage, Inappropriate{std::move(expect_types), got_type}};
}
TlsError TlsError::inappropriate_handshake_message(std::vector<HandshakeType> expect_types, HandshakeType got_type) {
  return {Kind::InappropriateHandshakeMessage, InappropriateHandshake{std::move(expect_types), got_type}};
}
// AlertDescription and std::string have no converting constructor in TlsError, so these errors
// have to be made through the named factories.
TlsError TlsError::alert_received(AlertDescription description) { return {Kind::AlertReceived, description}; }
TlsError TlsError::general(std::string text) { return {Kind::General, std::move(text)}; }

// Selects by kind and then reads the detail with std::get, which throws std::bad_variant_access if
// the variant holds another type. The constructor taking a bare Kind stores no detail, so it must
// be used just for the kinds without data, which end in the default branch.
std::string TlsError::message() const {
  switch (kind_) {
    case Kind::InappropriateMessage: {
      const auto& d = std::get<Inappropriate>(detail_);
      return "received unexpected message: got " + debug_text(d.got_type) + " when expecting " +
             joined_debug(d.expect_types);
    }
    case Kind::InappropriateHandshakeMessage: {
      const auto& d = std::get<InappropriateHandshake>(detail_);
      return "received unexpected handshake message: got " + debug_text(d.got_type) + " when expecting " +
             joined_debug(d.expect_types);
    }
    case Kind::InvalidEncryptedClientHello:
      return "encrypted client hello failure: " + std::string(debug_name(std::get<EchError>(detail_)));
    case Kind::InvalidMessage: return "received corrupt message of type " + std::get<InvalidMessage>(detail_).debug();
    case Kind::PeerIncompatible: return "peer is incompatible: " + std::get<PeerIncompatible>(detail_).debug();
    case Kind::PeerMisbehaved: return "peer misbehaved: " + std::string(debug_name(std::get<PeerMisbehaved>(detail_)));
    case Kind::AlertReceived: return "received fatal alert: " + debug_text(std::get<AlertDescription>(detail_));
    case Kind::InvalidCertificate:
      // A refused certificate contributes its prose message, whereas a refused revocation list has
      // no message() and contributes its debug form.
      return "invalid peer certificate: " + std::get<PeerCertificateError>(detail_).message();
    case Kind::InvalidCertRevocationList:
      return "invalid certificate revocation list: " + std::get<RevocationListError>(detail_).debug();
    case Kind::General: return "unexpected error: " + std::get<std::string>(detail_);
    case Kind::InconsistentKeys:
      return "keys may not be consistent: " + std::string(debug_name(std::get<InconsistentKeys>(detail_)));
    case Kind::Other: return "other error: " + std::get<OtherError>(detail_).message();
    // Reached by the kinds without data. The kinds handled above have empty entries in this table,
    // so a new kind with data needs a case of its own or its message will be empty.
    default: return std::string(indexed_name(kTlsErrorTexts, kind_));
  }
}

// Tests the detail with get_if, so unlike message() it never throws for a missing detail and just
// returns the name. This works because each detail type in the variant belongs to a single kind.
std::string TlsError::debug() const {
  const std::string name(indexed_name(kTlsErrorNames, kind_));
  const auto wrap = [&](const std::string& inner) { return name + "(" + inner + ")"; };
  if (const auto* d = detail<Inappropriate>()) {
    // The template argument is spelled out because list_text deduces the type of its renderer, and
    // the name of a function template alone gives nothing to deduce from.
    return name + " { expect_types: " + list_text(d->expect_types, debug_text<ContentType>) +
           ", got_type: " + debug_text(d->got_type) + " }";
  }
  if (const auto* d = detail<InappropriateHandshake>()) {
    return name + " { expect_types: " + list_text(d->expect_types, debug_text<HandshakeType>) +
           ", got_type: " + debug_text(d->got_type) + " }";
  }
  if (const auto* d = detail<InvalidMessage>()) return wrap(d->debug());
  if (const auto* d = detail<PeerMisbehaved>()) return wrap(std::string(debug_name(*d)));
  if (const auto* d = detail<PeerIncompatible>()) return wrap(d->debug());
  if (const auto* d = detail<PeerCertificateError>()) return wrap(d->debug());
  if (const auto* d = detail<RevocationListError>()) return wrap(d->debug());
  if (const auto* d = detail<EchError>()) return wrap(std::string(debug_name(*d)));
  if (const auto* d = detail<InconsistentKeys>()) return wrap(std::string(debug_name(*d)));
  if (const auto* d = detail<AlertDescription>()) return wrap(debug_text(*d));
  // The variant's string alternative is General's text. It is quoted here, while message() appends
  // it as it is.
  if (const auto* d = text()) return wrap(quoted(*d));
  if (const auto* d = detail<OtherError>()) return wrap("OtherError(" + d->message() + ")");
  return name;
}

// Undecodable input gets DecodeError by default. The cases listed are messages that can be parsed
// but break a rule about extensions, and they get a more specific alert.
AlertDescription alert_for(const InvalidMessage& error) {
  switch (error.kind()) {
    case InvalidMessage::Kind::DuplicateExtension:
    case InvalidMessage::Kind::PreSharedKeyIsNotFinalExtension: return AlertDescription::IllegalParameter;
    case InvalidMessage::Kind::UnknownHelloRetryRequestExtension: return AlertDescription::UnsupportedExtension;
    default: return AlertDescription::DecodeError;
  }
}

AlertDescription alert_for(const PeerCertificateError& error) {
  using K = PeerCertificateError::Kind;
  struct Row {
    K kind;
    AlertDescription alert;
  };
  // Each kind has one row, and a kind with a Context twin gets the same alert as the twin, so
  // attaching data never changes what the peer sees. Certificates that are not valid yet share
  // CertificateExpired, since TLS defines no separate alert for them.
  static constexpr Row kRows[] = {
      {K::BadEncoding, AlertDescription::BadCertificate},
      {K::UnhandledCriticalExtension, AlertDescription::BadCertificate},
      {K::NotValidForName, AlertDescription::BadCertificate},
      {K::NotValidForNameContext, AlertDescription::BadCertificate},
      {K::Expired, AlertDescription::CertificateExpired},
      {K::ExpiredContext, AlertDescription::CertificateExpired},
      {K::NotValidYet, AlertDescription::CertificateExpired},
      {K::NotValidYetContext, AlertDescription::CertificateExpired},
      {K::Revoked, AlertDescription::CertificateRevoked},
      {K::UnknownIssuer, AlertDescription::UnknownCA},
      {K::UnknownRevocationStatus, AlertDescription::UnknownCA},
      {K::ExpiredRevocationList, AlertDescription::UnknownCA},
      {K::ExpiredRevocationListContext, AlertDescription::UnknownCA},
      {K::BadSignature, AlertDescription::DecryptError},
      {K::UnsupportedSignatureAlgorithm, AlertDescription::DecryptError},
      {K::UnsupportedSignatureAlgorithmContext, AlertDescription::DecryptError},
      {K::UnsupportedSignatureAlgorithmForPublicKeyContext, AlertDescription::DecryptError},
      {K::InvalidPurpose, AlertDescription::UnsupportedCertificate},
      {K::InvalidPurposeContext, AlertDescription::UnsupportedCertificate},
      {K::InvalidOcspResponse, AlertDescription::BadCertificateStatusResponse},
      {K::ApplicationVerificationFailure, AlertDescription::AccessDenied},
      {K::Other, AlertDescription::CertificateUnknown},
  };
  // A linear search by kind, so the order of rows is free, unlike that of the name tables. The
  // return after the loop serves a kind added to the enum without a row.
  for (const auto& row : kRows)
    if (row.kind == error.kind()) return row.alert;
  return AlertDescription::CertificateUnknown;
}

AlertDescription cert_verify_error_alert(const TlsError& error) {
  if (error.kind() == TlsError::Kind::PeerMisbehaved) return AlertDescription::IllegalParameter;
  // Finding the detail by type is enough, because a PeerCertificateError is stored just under
  // InvalidCertificate. A refused revocation list has a different detail type and so gets
  // HandshakeFailure.
  if (const auto* cert = error.detail<PeerCertificateError>()) return alert_for(*cert);
  return AlertDescription::HandshakeFailure;
}

std::optional<AlertDescription> record_error_alert(const TlsError& error) {
  switch (error.kind()) {
    case TlsError::Kind::InvalidMessage: {
      // The dereference relies on this kind carrying its detail, which the converting constructor
      // ensures. An error built from the bare kind would give a null pointer here.
      const auto& detail = *error.detail<InvalidMessage>();
      // Has to come before alert_for, whose default would answer this kind with DecodeError.
      if (detail.kind() == InvalidMessage::Kind::HandshakePayloadTooLarge) return std::nullopt;
      return alert_for(detail);
    }
    case TlsError::Kind::DecryptError: return AlertDescription::BadRecordMac;
    case TlsError::Kind::PeerSentOversizedRecord: return AlertDescription::RecordOverflow;
    case TlsError::Kind::InappropriateMessage:
    case TlsError::Kind::InappropriateHandshakeMessage: return AlertDescription::UnexpectedMessage;
    default: return std::nullopt;
  }
}

std::string VerifierSetupError::message() const {
  // The optional is tested as well as the kind, because the constructor taking a bare kind leaves
  // it empty and the next line dereferences it.
  if (kind_ == Kind::NoTrustAnchors || !crl_error_) return "no root trust anchors were provided";
  return "provided CRL could not be parsed: " + crl_error_->debug();
}

std::string_view message_of(RealityError error) {
  // Ordered as RealityError, so MlKemUnavailable, value 3, gives the fourth text. A value beyond
  // the table gives "?".
  static constexpr std::string_view kTexts[] = {
      "REALITY authentication failed",
      "REALITY authentication state remained unknown",
      "missing REALITY ECDHE key share",
      "REALITY X25519MLKEM768 unavailable",
  };
  return indexed_name(kTexts, error);
}

}  // namespace vexa::tls::codec
