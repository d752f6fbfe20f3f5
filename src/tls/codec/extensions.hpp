// The extension sets of the messages a server sends.
//
// An extension block is not kept as a list: each message kind has a record
// with one optional field per extension it may carry, filled as the block
// is read. Within one block no code may appear twice, understood or not.
// Writing follows a fixed order per set (the HelloRetryRequest's may follow
// the order it was received in).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/reader.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {

// Reads a u16-prefixed extension block, handing each extension's type, a
// reader over its body and the block's reader (past the body) to
// `each(ExtensionType, Reader& body, const Reader& block) -> DecodeResult<>`.
template <class F>
DecodeResult<> read_extension_block(Reader& r, F&& each) {
  auto len = r.u16();
  if (!len) return std::unexpected(len.error());
  auto block = r.sub_reader(*len);
  if (!block) return std::unexpected(block.error());
  while (block->has_more()) {
    auto type = read_enum<ExtensionType>(*block);
    if (!type) return std::unexpected(type.error());
    auto body_len = block->u16();
    if (!body_len) return std::unexpected(body_len.error());
    auto body = block->sub_reader(*body_len);
    if (!body) return std::unexpected(body.error());
    if (auto ok = each(*type, *body, *block); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// The codes seen in one block that have no field: a second one is a
// duplicate like any other.
class SeenCodes {
 public:
  // DuplicateExtension(code) when the code was seen before.
  DecodeResult<> insert(ExtensionType type);
  const std::vector<std::uint16_t>& codes() const { return codes_; }

 private:
  std::vector<std::uint16_t> codes_;  // sorted
};

// An OCSP response (the only status type there is).
struct CertificateStatus {
  base::Bytes ocsp_response;

  static DecodeResult<CertificateStatus> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateStatus&, const CertificateStatus&) = default;
};

// The ALPN list of a server's answer: exactly one name.
DecodeResult<base::Bytes> read_single_protocol_name(Reader& r);

// ServerHello and EncryptedExtensions. The acknowledgements (empty bodies)
// are flags.
struct ServerExtensions {
  std::optional<bool> ec_point_formats;  // whether uncompressed points are among them
  bool server_name = false;
  bool session_ticket = false;
  std::optional<base::Bytes> renegotiation_info;
  std::optional<base::Bytes> application_layer_protocol_negotiation;  // the selected protocol
  std::optional<KeyShareEntry> key_share;
  std::optional<std::uint16_t> pre_shared_key;  // the selected identity's index
  std::optional<CertificateType> client_certificate_type;
  std::optional<CertificateType> server_certificate_type;
  bool extended_master_secret = false;
  bool status_request = false;
  std::optional<ProtocolVersion> supported_versions;  // the selected version
  std::optional<base::Bytes> quic_transport_parameters;
  std::optional<base::Bytes> quic_transport_parameters_draft;
  bool early_data = false;
  // The retry configurations: the encoded ECH configuration list, as sent.
  std::optional<base::Bytes> encrypted_client_hello;
  // Every other code received, sorted.
  std::vector<std::uint16_t> other_extensions;

  static DecodeResult<ServerExtensions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const ServerExtensions&, const ServerExtensions&) = default;
};

struct HelloRetryRequestExtensions {
  std::optional<NamedGroup> key_share;  // the group the server asks for
  std::optional<base::Bytes> cookie;
  std::optional<ProtocolVersion> supported_versions;
  std::optional<base::Bytes> encrypted_client_hello;  // the ECH acceptance confirmation
  // The order the extensions came in; a set built to be sent may leave it
  // out and take the usual order.
  std::optional<std::vector<ExtensionType>> order;

  static DecodeResult<HelloRetryRequestExtensions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const HelloRetryRequestExtensions&, const HelloRetryRequestExtensions&) = default;
};

// One entry of a TLS 1.3 Certificate: only status_request is allowed.
struct CertificateExtensions {
  std::optional<CertificateStatus> status_request;

  static DecodeResult<CertificateExtensions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateExtensions&, const CertificateExtensions&) = default;
};

struct CertificateRequestExtensions {
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<base::Bytes>> certificate_authorities;  // DER distinguished names
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;

  static DecodeResult<CertificateRequestExtensions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateRequestExtensions&, const CertificateRequestExtensions&) = default;
};

struct NewSessionTicketExtensions {
  std::optional<std::uint32_t> max_early_data_size;

  static DecodeResult<NewSessionTicketExtensions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const NewSessionTicketExtensions&, const NewSessionTicketExtensions&) = default;
};

namespace detail {

// A field's body read into its slot: a second occurrence is a duplicate,
// and the body must be used up (TrailingData(set)).
template <class T, class Read>
DecodeResult<> fill(std::optional<T>& slot, ExtensionType type, Reader& body, std::string_view set, Read read) {
  if (slot) return std::unexpected(InvalidMessage::duplicate_extension(code_of(type)));
  auto value = read(body);
  if (!value) return std::unexpected(value.error());
  if (body.has_more()) return std::unexpected(InvalidMessage::trailing_data(set));
  slot = std::move(*value);
  return {};
}

// Bodies shared by the client's and the server's sets.
DecodeResult<base::Bytes> read_whole_body(Reader& r);
void write_bytes(base::Bytes& out, base::ConstByteSpan bytes);
// ec_point_formats: only whether the uncompressed form (0) is listed.
DecodeResult<bool> read_uncompressed_offered(Reader& r);
void write_ec_point_formats(base::Bytes& out, bool uncompressed);
DecodeResult<std::vector<base::Bytes>> read_distinguished_names(Reader& r);
void write_distinguished_names(base::Bytes& out, const std::vector<base::Bytes>& names);

// An acknowledgement: an empty body, kept as a flag.
DecodeResult<> acknowledge(bool& slot, ExtensionType type, const Reader& body);

// Writes one extension: its type, a u16 length and what `body(out)` appends.
template <class Body>
void write_extension(base::Bytes& out, ExtensionType type, Body&& body) {
  write_enum(out, type);
  LengthPrefixedWriter len(out, 2);
  body(out);
  len.finish();
}

}  // namespace detail

}  // namespace vexa::tls::codec
