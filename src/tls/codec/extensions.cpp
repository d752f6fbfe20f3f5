/*
 * Converts the extension blocks of several TLS handshake messages between wire bytes and structs
 * of optional fields. Each read hands read_extension_block a callback that switches on the
 * extension type and fills one field; each encode opens a two-byte length block, writes the fields
 * that are present and finishes the block. The message decides the body format, so the same code,
 * such as StatusRequest or EarlyData, is parsed differently from struct to struct. Message types
 * also differ on unrecognised codes: some record them to catch repeats, others reject the message.
 * Errors travel back as DecodeResult values, and a partly filled struct is dropped on failure.
 */
#include "tls/codec/extensions.hpp"

#include <algorithm>

namespace vexa::tls::codec {

namespace {

using IM = InvalidMessage;
using ET = ExtensionType;

constexpr std::string_view kServerExtensions = "ServerExtensions";
constexpr std::string_view kHelloRetryRequestExtensions = "HelloRetryRequestExtensions";
constexpr std::string_view kCertificateExtensions = "CertificateExtensions";
constexpr std::string_view kCertificateRequestExtensions = "CertificateRequestExtensions";
constexpr std::string_view kNewSessionTicketExtensions = "NewSessionTicketExtensions";

// Gives read_enum the one-argument reader shape that fill is called with, for extensions whose
// body is a single code and not a list.
template <WireEnum E>
DecodeResult<E> one_code(Reader& r) {
  return read_enum<E>(r);
}

DecodeResult<std::uint16_t> u16_of(Reader& r) { return r.u16(); }

}  // namespace

// Keeps codes_ sorted so that one binary search finds both a duplicate and the insertion point.
// With 10 and 43 stored, 16 goes between them, while a second 43 is reported as a duplicate.
// Because of the sorting, the order of arrival is not kept.
DecodeResult<> SeenCodes::insert(ExtensionType type) {
  const std::uint16_t code = code_of(type);
  const auto at = std::ranges::lower_bound(codes_, code);
  if (at != codes_.end() && *at == code) return std::unexpected(IM::duplicate_extension(code));
  codes_.insert(at, code);
  return {};
}

namespace detail {

// Copies what is left of the body as opaque bytes. Nothing is parsed, so an empty body gives an
// empty value and not an error.
DecodeResult<base::Bytes> read_whole_body(Reader& r) {
  const auto rest = r.remaining();
  return base::Bytes(rest.begin(), rest.end());
}

// Reduces the peer's list to one question: does it contain Uncompressed? Other formats are not
// kept, so encoding the result again does not reproduce them.
DecodeResult<bool> read_uncompressed_offered(Reader& r) {
  auto formats = read_enum_list<ECPointFormat>(lists::kECPointFormats, r);
  if (!formats) return std::unexpected(formats.error());
  return std::ranges::find(*formats, ECPointFormat::Uncompressed) != formats->end();
}

// Writes a list with a one-byte length. True gives 01 00, since Uncompressed is code 0; false
// gives an empty list, the single byte 00.
void write_ec_point_formats(base::Bytes& out, bool uncompressed) {
  LengthPrefixedWriter list(out, 1);
  if (uncompressed) write_enum(out, ECPointFormat::Uncompressed);
  list.finish();
}

void write_bytes(base::Bytes& out, base::ConstByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Each name gets its own two-byte length inside a list that also has a two-byte length. One
// three-byte name becomes 00 05 00 03 and then its bytes.
void write_distinguished_names(base::Bytes& out, const std::vector<base::Bytes>& names) {
  write_payload_list(out, ListLengthKind::U16, 2, names);
}

DecodeResult<std::vector<base::Bytes>> read_distinguished_names(Reader& r) {
  return read_payload_list(lists::kDistinguishedNames, r, 2, true);
}

// Handles extensions that carry no data, where presence is the whole message. The slot doubles as
// the duplicate check, so it must start false, and it is set only after the body has proved empty.
DecodeResult<> acknowledge(bool& slot, ExtensionType type, const Reader& body) {
  if (slot) return std::unexpected(IM::duplicate_extension(code_of(type)));
  if (body.has_more()) return std::unexpected(IM::trailing_data("Empty"));
  slot = true;
  return {};
}
}  // namespace detail

using detail::acknowledge;
using detail::read_distinguished_names;
using detail::read_uncompressed_offered;
using detail::read_whole_body;
using detail::write_bytes;
using detail::write_distinguished_names;
using detail::write_ec_point_formats;
using detail::fill;
using detail::write_extension;

// Reads a status type and then a response with a three-byte length. Types other than OCSP fail
// before the length is read, because their layout is not known here. The response stays as raw
// bytes.
DecodeResult<CertificateStatus> CertificateStatus::read(Reader& r) {
  auto type = read_enum<CertificateStatusType>(r);
  if (!type) return std::unexpected(type.error());
  if (*type != CertificateStatusType::OCSP) return std::unexpected(IM::Kind::InvalidCertificateStatusType);
  auto response = read_prefixed_span(r, 3, false);
  if (!response) return std::unexpected(response.error());
  return CertificateStatus{base::Bytes(response->begin(), response->end())};
}

// The type is constant because read accepts nothing else. A four-byte response is written as 01 00
// 00 04 followed by its bytes.
void CertificateStatus::encode(base::Bytes& out) const {
  write_enum(out, CertificateStatusType::OCSP);
  write_prefixed(out, 3, ocsp_response);
}

// A server answers ALPN with exactly one protocol, yet the wire format is still a list. For "h2"
// the bytes are 00 03 02 68 32: list length 3, name length 2, then the name.
DecodeResult<base::Bytes> read_single_protocol_name(Reader& r) {
  auto list = read_list_body(lists::kProtocolNames, r);
  if (!list) return std::unexpected(list.error());
  auto name = read_non_empty_payload_u8(*list);
  if (!name) return std::unexpected(name.error());
  // Bytes after the first name mean that a second protocol was sent, which is an error and not
  // something to ignore.
  if (auto end = list->expect_end("SingleProtocolName"); !end) return std::unexpected(end.error());
  return name;
}

DecodeResult<ServerExtensions> ServerExtensions::read(Reader& r) {
  ServerExtensions out;
  SeenCodes others;
  const auto set = kServerExtensions;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader&) -> DecodeResult<> {
    switch (type) {
      case ET::ECPointFormats: return fill(out.ec_point_formats, type, body, set, read_uncompressed_offered);
      // In a server reply this extension is a bare acknowledgement, so a name in the body is
      // rejected.
      case ET::ServerName: return acknowledge(out.server_name, type, body);
      case ET::SessionTicket: return acknowledge(out.session_ticket, type, body);
      case ET::RenegotiationInfo: return fill(out.renegotiation_info, type, body, set, read_payload_u8);
      case ET::ALProtocolNegotiation:
        return fill(out.application_layer_protocol_negotiation, type, body, set, read_single_protocol_name);
      case ET::KeyShare: return fill(out.key_share, type, body, set, KeyShareEntry::read);
      // The body is the index of the chosen identity in the client's offer, not a key.
      case ET::PreSharedKey: return fill(out.pre_shared_key, type, body, set, u16_of);
      case ET::ClientCertificateType:
        return fill(out.client_certificate_type, type, body, set, one_code<CertificateType>);
      case ET::ServerCertificateType:
        return fill(out.server_certificate_type, type, body, set, one_code<CertificateType>);
      case ET::ExtendedMasterSecret: return acknowledge(out.extended_master_secret, type, body);
      case ET::StatusRequest: return acknowledge(out.status_request, type, body);
      // The server sends the one version it selected, so this is a single code and not the list a
      // client offers.
      case ET::SupportedVersions: return fill(out.supported_versions, type, body, set, one_code<ProtocolVersion>);
      case ET::TransportParameters: return fill(out.quic_transport_parameters, type, body, set, read_whole_body);
      case ET::TransportParametersDraft:
        return fill(out.quic_transport_parameters_draft, type, body, set, read_whole_body);
      case ET::EarlyData: return acknowledge(out.early_data, type, body);
      case ET::EncryptedClientHello: return fill(out.encrypted_client_hello, type, body, set, read_whole_body);
      // Unrecognised types are not an error here, but a repeated one is. Only the code is kept;
      // the body is not stored.
      default: return others.insert(type);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  out.other_extensions = others.codes();
  return out;
}

// Writes fields in the fixed order below, whatever order they were received in. The codes in
// other_extensions are not written, since their bodies were never kept. With no field set, the
// result is just the block length, 00 00.
void ServerExtensions::encode(base::Bytes& out) const {
  LengthPrefixedWriter block(out, 2);
  const auto empty = [](base::Bytes&) {};
  const auto flag = [&](bool present, ET type) {
    if (present) write_extension(out, type, empty);
  };
  // An optional that holds zero bytes still produces an extension with an empty body; only an
  // absent optional is skipped.
  const auto raw = [&](const std::optional<base::Bytes>& value, ET type) {
    if (value) write_extension(out, type, [&](base::Bytes& o) { write_bytes(o, *value); });
  };
  // Tests presence, not the value. An optional holding false still sends the extension, with an
  // empty format list.
  if (ec_point_formats) {
    write_extension(out, ET::ECPointFormats, [&](base::Bytes& o) { write_ec_point_formats(o, *ec_point_formats); });
  }
  flag(server_name, ET::ServerName);
  flag(session_ticket, ET::SessionTicket);
  if (renegotiation_info) {
    write_extension(out, ET::RenegotiationInfo, [&](base::Bytes& o) { write_prefixed(o, 1, *renegotiation_info); });
  }
  if (application_layer_protocol_negotiation) {
    write_extension(out, ET::ALProtocolNegotiation, [&](base::Bytes& o) {
      // The inner list must be finished before the lambda returns, so that its length is in place
      // before the enclosing extension is completed.
      LengthPrefixedWriter list(o, 2);
      write_prefixed(o, 1, *application_layer_protocol_negotiation);
      list.finish();
    });
  }
  if (key_share) write_extension(out, ET::KeyShare, [&](base::Bytes& o) { key_share->encode(o); });
  if (pre_shared_key) {
    write_extension(out, ET::PreSharedKey, [&](base::Bytes& o) { base::WireWriter(o).be16(*pre_shared_key); });
  }
  if (client_certificate_type) {
    write_extension(out, ET::ClientCertificateType, [&](base::Bytes& o) { write_enum(o, *client_certificate_type); });
  }
  if (server_certificate_type) {
    write_extension(out, ET::ServerCertificateType, [&](base::Bytes& o) { write_enum(o, *server_certificate_type); });
  }
  flag(extended_master_secret, ET::ExtendedMasterSecret);
  flag(status_request, ET::StatusRequest);
  if (supported_versions) {
    write_extension(out, ET::SupportedVersions, [&](base::Bytes& o) { write_enum(o, *supported_versions); });
  }
  raw(quic_transport_parameters, ET::TransportParameters);
  raw(quic_transport_parameters_draft, ET::TransportParametersDraft);
  flag(early_data, ET::EarlyData);
  raw(encrypted_client_hello, ET::EncryptedClientHello);
  block.finish();
}

// Besides the fields, this records the order of arrival, so that encode can reproduce the sequence
// the sender used. A type outside the four handled here fails the whole read.
DecodeResult<HelloRetryRequestExtensions> HelloRetryRequestExtensions::read(Reader& r) {
  HelloRetryRequestExtensions out;
  std::vector<ExtensionType> order;
  const auto set = kHelloRetryRequestExtensions;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader&) -> DecodeResult<> {
    DecodeResult<> field;
    switch (type) {
      // Only a group code arrives here, naming the group the client should retry with; in
      // ServerExtensions the same type carries a full KeyShareEntry.
      case ET::KeyShare: field = fill(out.key_share, type, body, set, one_code<NamedGroup>); break;
      case ET::Cookie: field = fill(out.cookie, type, body, set, read_non_empty_payload_u16); break;
      case ET::SupportedVersions:
        field = fill(out.supported_versions, type, body, set, one_code<ProtocolVersion>);
        break;
      case ET::EncryptedClientHello: field = fill(out.encrypted_client_hello, type, body, set, read_whole_body); break;
      default: return std::unexpected(IM::Kind::UnknownHelloRetryRequestExtension);
    }
    // The type is recorded only once its field has decoded, so order lists just the types that
    // were accepted.
    if (field) order.push_back(type);
    return field;
  });
  if (!ok) return std::unexpected(ok.error());
  out.order = std::move(order);
  return out;
}

// Replays the recorded order when there is one, otherwise the default order. A recorded order is
// also a filter: a field that is set but not listed is not written. After reading an empty block
// the order is present but empty, so a field set later must be added to it too.
void HelloRetryRequestExtensions::encode(base::Bytes& out) const {
  static constexpr ExtensionType kDefaultOrder[] = {ET::KeyShare, ET::Cookie, ET::SupportedVersions,
                                                    ET::EncryptedClientHello};
  const std::span<const ExtensionType> sequence = order ? std::span<const ExtensionType>(*order) : kDefaultOrder;
  LengthPrefixedWriter block(out, 2);
  for (const ExtensionType type : sequence) {
    switch (type) {
      case ET::KeyShare:
        if (key_share) write_extension(out, type, [&](base::Bytes& o) { write_enum(o, *key_share); });
        break;
      case ET::Cookie:
        if (cookie) write_extension(out, type, [&](base::Bytes& o) { write_prefixed(o, 2, *cookie); });
        break;
      case ET::SupportedVersions:
        if (supported_versions) write_extension(out, type, [&](base::Bytes& o) { write_enum(o, *supported_versions); });
        break;
      case ET::EncryptedClientHello:
        if (encrypted_client_hello) {
          write_extension(out, type, [&](base::Bytes& o) { write_bytes(o, *encrypted_client_hello); });
        }
        break;
      // A listed type with no matching field is skipped, as is a listed type whose field is
      // absent.
      default: break;
    }
  }
  block.finish();
}

// StatusRequest is the only type accepted. Here it carries a full CertificateStatus, unlike the
// empty acknowledgement in ServerExtensions.
DecodeResult<CertificateExtensions> CertificateExtensions::read(Reader& r) {
  CertificateExtensions out;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader&) -> DecodeResult<> {
    if (type != ET::StatusRequest) return std::unexpected(IM::Kind::UnknownCertificateExtension);
    return fill(out.status_request, type, body, kCertificateExtensions, CertificateStatus::read);
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

void CertificateExtensions::encode(base::Bytes& out) const {
  LengthPrefixedWriter block(out, 2);
  if (status_request) write_extension(out, ET::StatusRequest, [&](base::Bytes& o) { status_request->encode(o); });
  block.finish();
}

DecodeResult<CertificateRequestExtensions> CertificateRequestExtensions::read(Reader& r) {
  CertificateRequestExtensions out;
  // Used only to detect repeated unrecognised types. The codes are discarded when read returns, so
  // encoding the result again leaves those extensions out.
  SeenCodes others;
  const auto set = kCertificateRequestExtensions;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader&) -> DecodeResult<> {
    switch (type) {
      case ET::SignatureAlgorithms:
        return fill(out.signature_algorithms, type, body, set,
                    [](Reader& b) { return read_enum_list<SignatureScheme>(lists::kSignatureSchemes, b); });
      case ET::CertificateAuthorities:
        return fill(out.certificate_authorities, type, body, set, read_distinguished_names);
      case ET::CompressCertificate:
        return fill(out.compress_certificate, type, body, set, [](Reader& b) {
          return read_enum_list<CertificateCompressionAlgorithm>(lists::kCertificateCompressionAlgorithms, b);
        });
      default: return others.insert(type);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

void CertificateRequestExtensions::encode(base::Bytes& out) const {
  LengthPrefixedWriter block(out, 2);
  if (signature_algorithms) {
    write_extension(out, ET::SignatureAlgorithms, [&](base::Bytes& o) {
      // The list kind has to match the one read expects. Signature schemes use a two-byte length
      // counted in bytes, so two schemes give 00 04; the compression list below uses a one-byte
      // length.
      write_enum_list<SignatureScheme>(o, ListLengthKind::NonEmptyU16, *signature_algorithms);
    });
  }
  if (certificate_authorities) {
    write_extension(out, ET::CertificateAuthorities,
                    [&](base::Bytes& o) { write_distinguished_names(o, *certificate_authorities); });
  }
  if (compress_certificate) {
    write_extension(out, ET::CompressCertificate, [&](base::Bytes& o) {
      write_enum_list<CertificateCompressionAlgorithm>(o, ListLengthKind::NonEmptyU8, *compress_certificate);
    });
  }
  block.finish();
}

DecodeResult<NewSessionTicketExtensions> NewSessionTicketExtensions::read(Reader& r) {
  NewSessionTicketExtensions out;
  SeenCodes others;
  auto ok = read_extension_block(r, [&](ET type, Reader& body, const Reader&) -> DecodeResult<> {
    // Types other than EarlyData are tolerated once each and then forgotten.
    if (type != ET::EarlyData) return others.insert(type);
    return fill(out.max_early_data_size, type, body, kNewSessionTicketExtensions, [](Reader& b) { return b.u32(); });
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

void NewSessionTicketExtensions::encode(base::Bytes& out) const {
  LengthPrefixedWriter block(out, 2);
  if (max_early_data_size) {
    // In a ticket, EarlyData carries a four-byte big-endian size limit; 16384 is written as 00 00
    // 40 00. A limit of zero that is present is still written, which differs from leaving the
    // extension out.
    write_extension(out, ET::EarlyData, [&](base::Bytes& o) { base::WireWriter(o).be32(*max_early_data_size); });
  }
  block.finish();
}

}  // namespace vexa::tls::codec
