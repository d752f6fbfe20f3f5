/*
 * Reads and writes the extension block of a TLS ClientHello. The kFields table ties each extension
 * type to a ClientExtensions member and its body codec, and reading, writing, listing and clearing
 * walk that table through for_each_field(). Decoding fills the typed members in whatever order the
 * peer sent them; encoding_order() later chooses the order in which encode() writes them. When
 * preset_extensions is set, the encoder takes types and bodies from it and leaves the typed
 * members aside.
 */
#include "tls/codec/client_extensions.hpp"

#include <algorithm>
#include <tuple>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "tls/codec/extensions.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {

namespace {

using IM = InvalidMessage;
using ET = ExtensionType;
using CE = ClientExtensions;
using namespace detail;

constexpr std::string_view kSetName = "ClientExtensions";

// A typed field: its extension, where it lives, and its body's codec.
template <class T>
struct Field {
  ET type;
  // Pointers to members and to plain functions keep an entry a constant, which lets the whole
  // table be constexpr.
  std::optional<T> CE::*member;
  DecodeResult<T> (*read)(Reader&);
  void (*write)(base::Bytes&, const T&);

  // Presence belongs to the optional, not to its value: ec_point_formats holding false is still
  // present and gets written.
  bool present(const CE& e) const { return (e.*member).has_value(); }
  void clear(CE& e) const { (e.*member).reset(); }
  // Call only when present() holds, since the optional is dereferenced unchecked; encode() tests
  // it first.
  void write_body(base::Bytes& out, const CE& e) const { write(out, *(e.*member)); }
  DecodeResult<> read_body(CE& e, Reader& body) const { return fill(e.*member, type, body, kSetName, read); }
};

// An extension whose presence is all there is.
struct Flag {
  ET type;
  bool CE::*member;

  // A flag has no third state: false and "not sent" are the same.
  bool present(const CE& e) const { return e.*member; }
  void clear(CE& e) const { e.*member = false; }
  // The body stays empty, so the extension on the wire is its type and a zero length.
  void write_body(base::Bytes&, const CE&) const {}
  DecodeResult<> read_body(CE& e, const Reader& body) const { return acknowledge(e.*member, type, body); }
};

// The rule is a template argument, not a parameter, so each instantiation is a plain function with
// the signature Field::read holds.
template <WireEnum E, const ListRule& rule>
DecodeResult<std::vector<E>> code_list(Reader& r) {
  return read_enum_list<E>(rule, r);
}
// The counterpart for Field::write. Its length kind has to describe the same prefix as the rule
// given to code_list() in the same table entry, or the list would not read back.
template <WireEnum E, ListLengthKind kind>
void write_code_list(base::Bytes& out, const std::vector<E>& values) {
  write_enum_list<E>(out, kind, values);
}

DecodeResult<std::vector<base::Bytes>> protocol_names(Reader& r) {
  // Each name carries a length prefix of one byte: a list holding just "h2" is 00 03 02 68 32.
  return read_payload_list(lists::kProtocolNames, r, 1, true);
}
void write_protocol_names(base::Bytes& out, const std::vector<base::Bytes>& names) {
  write_payload_list(out, ListLengthKind::NonEmptyU16, 1, names);
}

DecodeResult<std::vector<KeyShareEntry>> key_shares(Reader& r) {
  std::vector<KeyShareEntry> out;
  auto ok = read_list(lists::kKeyShares, r, [&](Reader& body) -> DecodeResult<> {
    auto entry = KeyShareEntry::read(body);
    // A bad entry fails the whole list, and the shares gathered before it are discarded.
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}
void write_key_shares(base::Bytes& out, const std::vector<KeyShareEntry>& entries) {
  // U16 rather than NonEmptyU16, because a TLS 1.3 client may send an empty list to have the
  // server name a group in a retry request.
  LengthPrefixedWriter list(out, ListLengthKind::U16);
  for (const auto& e : entries) e.encode(out);
  list.finish();
}

// This and the next three adapt shared writers to Field::write, fixing the prefix width that a
// table entry has no place for.
void write_raw(base::Bytes& out, const base::Bytes& bytes) { write_bytes(out, bytes); }
// No bytes give a single 00, which is the renegotiation_info body of a first handshake.
void write_u8_prefixed(base::Bytes& out, const base::Bytes& bytes) { write_prefixed(out, 1, bytes); }
void write_u16_prefixed(base::Bytes& out, const base::Bytes& bytes) { write_prefixed(out, 2, bytes); }
void write_names(base::Bytes& out, const std::vector<base::Bytes>& names) { write_distinguished_names(out, names); }

constexpr std::uint8_t kEchOuter = 0;
constexpr std::uint8_t kEchInner = 1;

// The leading type byte decides the layout: the inner form ends there, while the outer form goes
// on with cipher suite, config id, enc and payload.
DecodeResult<EncryptedClientHello> read_ech(Reader& r) {
  auto kind = r.u8();
  // The reader's own error is replaced with one that names the missing type byte.
  if (!kind) return std::unexpected(IM::missing_data("EchClientHelloType"));
  if (*kind == kEchInner) return EchInnerHello{};
  if (*kind != kEchOuter) return std::unexpected(IM::Kind::InvalidContentType);
  EchOuterHello out;
  auto kdf = read_enum<HpkeKdf>(r);
  if (!kdf) return std::unexpected(kdf.error());
  auto aead = read_enum<HpkeAead>(r);
  if (!aead) return std::unexpected(aead.error());
  auto config_id = r.u8();
  if (!config_id) return std::unexpected(config_id.error());
  // enc may be empty, as it is in a second hello after a retry request; the payload below may not.
  auto enc = read_payload_u16(r);
  if (!enc) return std::unexpected(enc.error());
  auto payload = read_non_empty_payload_u16(r);
  if (!payload) return std::unexpected(payload.error());
  return EchOuterHello{{*kdf, *aead}, *config_id, std::move(*enc), std::move(*payload)};
}

// Mirrors read_ech(): an inner hello is its type byte alone, and the outer fields must go out in
// the order they are read.
void write_ech(base::Bytes& out, const EncryptedClientHello& ech) {
  const auto* outer = std::get_if<EchOuterHello>(&ech);
  if (!outer) {
    out.push_back(kEchInner);
    return;
  }
  out.push_back(kEchOuter);
  write_enum(out, outer->cipher_suite.kdf_id);
  write_enum(out, outer->cipher_suite.aead_id);
  out.push_back(outer->config_id);
  write_prefixed(out, 2, outer->enc);
  write_prefixed(out, 2, outer->payload);
}

// Turns a type's encode() member into the free function that Field::write points to.
template <class T>
void write_member(base::Bytes& out, const T& value) {
  value.encode(out);
}

// The typed fields in their declared order: collect_used lists them so.
constexpr auto kFields = std::tuple{
    Field<ServerNamePayload>{ET::ServerName, &CE::server_name, ServerNamePayload::read,
                             write_member<ServerNamePayload>},
    Field<CertificateStatusRequest>{ET::StatusRequest, &CE::status_request, CertificateStatusRequest::read,
                                    write_member<CertificateStatusRequest>},
    Field<std::vector<NamedGroup>>{ET::EllipticCurves, &CE::supported_groups,
                                   code_list<NamedGroup, lists::kNamedGroups>,
                                   write_code_list<NamedGroup, ListLengthKind::NonEmptyU16>},
    Field<bool>{ET::ECPointFormats, &CE::ec_point_formats, read_uncompressed_offered,
                [](base::Bytes& out, const bool& v) { write_ec_point_formats(out, v); }},
    Field<std::vector<SignatureScheme>>{ET::SignatureAlgorithms, &CE::signature_algorithms,
                                        code_list<SignatureScheme, lists::kSignatureSchemes>,
                                        write_code_list<SignatureScheme, ListLengthKind::NonEmptyU16>},
    Field<std::vector<base::Bytes>>{ET::ALProtocolNegotiation, &CE::alpn_protocols, protocol_names,
                                    write_protocol_names},
    Field<std::vector<CertificateType>>{ET::ClientCertificateType, &CE::client_certificate_types,
                                        code_list<CertificateType, lists::kCertificateTypes>,
                                        write_code_list<CertificateType, ListLengthKind::NonEmptyU8>},
    Field<std::vector<CertificateType>>{ET::ServerCertificateType, &CE::server_certificate_types,
                                        code_list<CertificateType, lists::kCertificateTypes>,
                                        write_code_list<CertificateType, ListLengthKind::NonEmptyU8>},
    Flag{ET::ExtendedMasterSecret, &CE::extended_master_secret},
    Field<std::vector<CertificateCompressionAlgorithm>>{
        ET::CompressCertificate, &CE::compress_certificate,
        code_list<CertificateCompressionAlgorithm, lists::kCertificateCompressionAlgorithms>,
        write_code_list<CertificateCompressionAlgorithm, ListLengthKind::NonEmptyU8>},
    Field<base::Bytes>{ET::SessionTicket, &CE::session_ticket, read_whole_body, write_raw},
    Field<PresharedKeyOffer>{ET::PreSharedKey, &CE::pre_shared_key, PresharedKeyOffer::read,
                             write_member<PresharedKeyOffer>},
    Flag{ET::EarlyData, &CE::early_data},
    Field<SupportedProtocolVersions>{ET::SupportedVersions, &CE::supported_versions, SupportedProtocolVersions::read,
                                     write_member<SupportedProtocolVersions>},
    Field<base::Bytes>{ET::Cookie, &CE::cookie, read_non_empty_payload_u16, write_u16_prefixed},
    Field<PskKeyExchangeModes>{ET::PSKKeyExchangeModes, &CE::psk_key_exchange_modes, PskKeyExchangeModes::read,
                               write_member<PskKeyExchangeModes>},
    Field<std::vector<base::Bytes>>{ET::CertificateAuthorities, &CE::certificate_authorities, read_distinguished_names,
                                    write_names},
    Field<std::vector<KeyShareEntry>>{ET::KeyShare, &CE::key_share, key_shares, write_key_shares},
    Field<base::Bytes>{ET::TransportParameters, &CE::quic_transport_parameters, read_whole_body, write_raw},
    Field<base::Bytes>{ET::RenegotiationInfo, &CE::renegotiation_info, read_payload_u8, write_u8_prefixed},
    Field<base::Bytes>{ET::TransportParametersDraft, &CE::quic_transport_parameters_draft, read_whole_body, write_raw},
    Field<EncryptedClientHello>{ET::EncryptedClientHello, &CE::encrypted_client_hello, read_ech, write_ech},
    Field<std::vector<ExtensionType>>{ET::EncryptedClientHelloOuterExtensions, &CE::ech_outer_extensions,
                                      code_list<ExtensionType, lists::kExtensionTypes>,
                                      write_code_list<ExtensionType, ListLengthKind::NonEmptyU8>},
};
// A new table entry must be matched by kFieldCount, which the functions below use to reserve room.
static_assert(std::tuple_size_v<decltype(kFields)> == ClientExtensions::kFieldCount);

// Calls `f` on every entry in table order. Entries differ in type, so `f` must be generic, and
// there is no early exit: a caller looking for one type has to pass over the rest itself.
template <class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// Written after everything else, in this order.
constexpr ET kLast[] = {ET::EncryptedClientHelloOuterExtensions, ET::EncryptedClientHello, ET::PreSharedKey};

// These types are kept out of the hashed part of encoding_order() and appended at its end.
bool is_last(ET type) { return std::ranges::find(kLast, type) != std::end(kLast); }

}  // namespace

// The name is taken as it is, without the checks classify() makes.
ServerNamePayload ServerNamePayload::dns_name(std::string_view name) {
  const auto bytes = base::text_bytes(name);
  return {Kind::DnsName, base::Bytes(bytes.begin(), bytes.end())};
}

// Sorts a received name without ever failing: even an invalid one keeps its bytes, so the caller
// can decide what to do with it.
ServerNamePayload ServerNamePayload::classify(base::ConstByteSpan name) {
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  base::Bytes bytes(name.begin(), name.end());
  if (!base::is_utf8(text)) return {Kind::Invalid, std::move(bytes)};
  if (base::IpAddr::parse(text)) return {Kind::IpAddress, std::move(bytes)};
  if (base::is_valid_domain(text)) return {Kind::DnsName, std::move(bytes)};
  return {Kind::Invalid, std::move(bytes)};
}

DecodeResult<ServerNamePayload> ServerNamePayload::read(Reader& r) {
  auto list = read_list_body(lists::kServerNames, r);
  if (!list) return std::unexpected(list.error());
  std::optional<ServerNamePayload> found;
  while (list->has_more()) {
    auto type = read_enum<ServerNameType>(*list);
    if (!type) return std::unexpected(type.error());
    if (*type != ServerNameType::HostName) {
      (void)list->remaining();  // an unknown type ends the list: its layout is unknown
      // Entries behind the unknown one are not looked at, not even a further host name.
      break;
    }
    auto name = read_prefixed_span(*list, 2, true);
    if (!name) return std::unexpected(name.error());
    // Only one host name may appear; a second is refused even if it equals the first.
    if (found) return std::unexpected(IM::Kind::InvalidServerName);
    found = classify(*name);
  }
  // A list without a host name is no error and gives a default payload.
  if (!found) return ServerNamePayload{};
  return std::move(*found);
}

void ServerNamePayload::encode(base::Bytes& out) const {
  LengthPrefixedWriter list(out, ListLengthKind::NonEmptyU16);
  // Only a DNS name is written. "example.com" makes an entry of 1 + 2 + 11 = 14 bytes behind the
  // two-byte list length; any other kind leaves the list empty, so the body is 00 00.
  if (kind == Kind::DnsName) {
    write_enum(out, ServerNameType::HostName);
    write_prefixed(out, 2, name);
  }
  list.finish();
}

DecodeResult<CertificateStatusRequest> CertificateStatusRequest::read(Reader& r) {
  auto type = read_enum<CertificateStatusType>(r);
  if (!type) return std::unexpected(type.error());
  CertificateStatusRequest out;
  out.type = *type;
  // The layout of other types is unknown, so the rest of the body is kept raw and encode() can
  // write it back unchanged.
  if (*type != CertificateStatusType::OCSP) {
    const auto rest = r.remaining();
    out.other.assign(rest.begin(), rest.end());
    return out;
  }
  auto ids = read_payload_list(lists::kOcspResponderIds, r, 2, false);
  if (!ids) return std::unexpected(ids.error());
  auto extensions = read_payload_u16(r);
  if (!extensions) return std::unexpected(extensions.error());
  out.responder_ids = std::move(*ids);
  out.extensions = std::move(*extensions);
  return out;
}

// An OCSP request with no responder ids and no extensions is 01 00 00 00 00: the type, then two
// zero lengths. Both lists may be empty.
void CertificateStatusRequest::encode(base::Bytes& out) const {
  write_enum(out, type);
  if (type != CertificateStatusType::OCSP) {
    write_bytes(out, other);
    return;
  }
  write_payload_list(out, ListLengthKind::U16, 2, responder_ids);
  write_prefixed(out, 2, extensions);
}

// Two lists follow each other: identities, each with its 32-bit ticket age, then binders. The
// position in its list is what pairs a binder with its identity.
DecodeResult<PresharedKeyOffer> PresharedKeyOffer::read(Reader& r) {
  PresharedKeyOffer out;
  auto ok = read_list(lists::kPskIdentities, r, [&](Reader& body) -> DecodeResult<> {
    auto identity = read_payload_u16(body);
    if (!identity) return std::unexpected(identity.error());
    auto age = body.u32();
    if (!age) return std::unexpected(age.error());
    out.identities.push_back({std::move(*identity), *age});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  auto binders = read_payload_list(lists::kPskBinders, r, 1, true);
  if (!binders) return std::unexpected(binders.error());
  out.binders = std::move(*binders);
  return out;
}

void PresharedKeyOffer::encode(base::Bytes& out) const {
  LengthPrefixedWriter list(out, ListLengthKind::NonEmptyU16);
  for (const auto& id : identities) {
    write_prefixed(out, 2, id.identity);
    base::WireWriter(out).be32(id.obfuscated_ticket_age);
  }
  // Closed before the binders are written, or they would count towards the length of the identity
  // list.
  list.finish();
  // Binders come last because each is computed over the hello cut off before this list. With one
  // 32-byte identity and one 32-byte binder the body is 40 + 35 bytes, and the last 35 are the
  // ones left out.
  write_payload_list(out, ListLengthKind::NonEmptyU16, 1, binders);
}

// Only TLS 1.3 and 1.2 are remembered. Other listed versions are dropped without an error, so a
// list with neither leaves both flags false.
DecodeResult<SupportedProtocolVersions> SupportedProtocolVersions::read(Reader& r) {
  auto versions = read_enum_list<ProtocolVersion>(lists::kProtocolVersions, r);
  if (!versions) return std::unexpected(versions.error());
  SupportedProtocolVersions out;
  out.tls13 = std::ranges::find(*versions, ProtocolVersion::TLSv1_3) != versions->end();
  out.tls12 = std::ranges::find(*versions, ProtocolVersion::TLSv1_2) != versions->end();
  return out;
}

// The order is fixed, newest first, whatever order was read. Both flags set give 04 03 04 03 03.
void SupportedProtocolVersions::encode(base::Bytes& out) const {
  LengthPrefixedWriter list(out, ListLengthKind::NonEmptyU8);
  if (tls13) write_enum(out, ProtocolVersion::TLSv1_3);
  if (tls12) write_enum(out, ProtocolVersion::TLSv1_2);
  list.finish();
}

// As with the versions, unrecognised modes are passed over and the order of the list is lost.
DecodeResult<PskKeyExchangeModes> PskKeyExchangeModes::read(Reader& r) {
  auto modes = read_enum_list<PskKeyExchangeMode>(lists::kPskKeyExchangeModes, r);
  if (!modes) return std::unexpected(modes.error());
  PskKeyExchangeModes out;
  out.psk_dhe_ke = std::ranges::find(*modes, PskKeyExchangeMode::PSK_DHE_KE) != modes->end();
  out.psk_ke = std::ranges::find(*modes, PskKeyExchangeMode::PSK_KE) != modes->end();
  return out;
}

// Both modes set give 02 01 00: the list length, then the mode with a key exchange ahead of the
// one without.
void PskKeyExchangeModes::encode(base::Bytes& out) const {
  LengthPrefixedWriter list(out, ListLengthKind::NonEmptyU8);
  if (psk_dhe_ke) write_enum(out, PskKeyExchangeMode::PSK_DHE_KE);
  if (psk_ke) write_enum(out, PskKeyExchangeMode::PSK_KE);
  list.finish();
}

DecodeResult<ClientExtensions> ClientExtensions::read(Reader& r) {
  ClientExtensions out;
  // A hello may stop before the extension block; that counts as no extensions, and encode()
  // likewise writes no block when nothing is set.
  if (!r.has_more()) return out;
  SeenCodes others;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader& block) -> DecodeResult<> {
    // for_each_field() cannot stop early, so this flag makes the entries after the match do
    // nothing and tells afterwards whether there was one.
    bool known = false;
    DecodeResult<> result;
    for_each_field([&](const auto& field) {
      if (known || field.type != type) return;
      known = true;
      result = field.read_body(out, body);
    });
    // Only the type of an unknown extension is recorded, and its body is not kept, so encoding the
    // result again leaves it out.
    if (!known) return others.insert(type);
    if (!result) return result;
    // The binders cover the hello up to their own list, so nothing may follow this extension.
    // `block` is what remains after it, and the test comes after the body's own result, so a
    // malformed offer reports its own error first.
    if (type == ET::PreSharedKey && block.has_more()) {
      return std::unexpected(IM::Kind::PreSharedKeyIsNotFinalExtension);
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Lists typed members in table order and does not look at preset_extensions.
std::vector<ExtensionType> ClientExtensions::collect_used() const {
  std::vector<ExtensionType> out;
  out.reserve(kFieldCount);
  for_each_field([&](const auto& field) {
    if (field.present(*this)) out.push_back(field.type);
  });
  return out;
}

// Builds the order in three parts: types sorted by a seeded hash, then contiguous_extensions as
// given, then the kLast types in use. The same seed and members give the same order each time. The
// result may name a type that is not present, which encode() skips.
std::vector<ExtensionType> ClientExtensions::encoding_order() const {
  std::vector<ExtensionType> out;
  if (preset_extensions) {
    for (const auto& entry : *preset_extensions) out.push_back(entry.type);
    return out;
  }
  const auto contiguous = [&](ET type) {
    return std::ranges::find(contiguous_extensions, type) != contiguous_extensions.end();
  };
  struct Keyed {
    std::uint32_t key;
    ET type;
  };
  std::vector<Keyed> hashed;
  hashed.reserve(kFieldCount);
  for (const ET type : collect_used()) {
    if (is_last(type) || contiguous(type)) continue;
    // The seed sits above the 16-bit type code, so each pair hashes a different input: seed 1 with
    // supported_versions (43, or 0x2b) gives 0x0001002b.
    hashed.push_back({order_hash(std::uint32_t{order_seed} << 16 | code_of(type)), type});
  }
  // Stable, so types with equal hashes keep their table order.
  std::ranges::stable_sort(hashed, {}, &Keyed::key);
  out.reserve(hashed.size() + contiguous_extensions.size() + std::size(kLast));
  for (const auto& k : hashed) out.push_back(k.type);
  // Copied without a presence test. The list should hold no type twice and none from kLast, since
  // encode() writes a type each time the order names it.
  out.insert(out.end(), contiguous_extensions.begin(), contiguous_extensions.end());
  const auto used = collect_used();
  for (const ET type : kLast)
    if (std::ranges::find(used, type) != used.end()) out.push_back(type);
  return out;
}

void ClientExtensions::encode(base::Bytes& out) const {
  // Preset bodies go out as stored, in list order. Even an empty preset writes a block, with
  // length zero, unlike the typed path below.
  if (preset_extensions) {
    LengthPrefixedWriter block(out, 2);
    for (const auto& entry : *preset_extensions)
      write_extension(out, entry.type, [&](base::Bytes& o) { write_bytes(o, entry.body); });
    block.finish();
    return;
  }
  const auto order = encoding_order();
  if (order.empty()) return;
  LengthPrefixedWriter block(out, 2);
  for (const ET type : order) {
    for_each_field([&](const auto& field) {
      // Drops types that contiguous_extensions names but no member holds; it also guards the
      // dereference in Field::write_body().
      if (field.type != type || !field.present(*this)) return;
      write_extension(out, type, [&](base::Bytes& o) { field.write_body(o, *this); });
    });
  }
  block.finish();
}

// Resets the typed member only. A type outside the table changes nothing, and an entry in
// preset_extensions stays and is still written.
void ClientExtensions::clear(ExtensionType type) {
  for_each_field([&](const auto& field) {
    if (field.type == type) field.clear(*this);
  });
}

}  // namespace vexa::tls::codec
