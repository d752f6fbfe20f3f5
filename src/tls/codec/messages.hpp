// TLS messages: a record's plaintext of one content type turned into a
// typed value, and handshake messages turned back into bytes.
//
// Decoding judges shape only (lengths, counts, trailing bytes), never
// whether a message is welcome in the connection's state. Every decoded
// value owns its bytes, so it may outlive the buffer it came from.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/client_extensions.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/extensions.hpp"
#include "tls/codec/reader.hpp"

namespace vexa::tls::codec {

// The ServerHello random that marks a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest".
inline constexpr Random kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};

struct ClientHelloPayload {
  ProtocolVersion client_version = ProtocolVersion::TLSv1_2;
  Random random{};
  SessionId session_id;
  std::vector<CipherSuite> cipher_suites;
  std::vector<Compression> compression_methods;
  ClientExtensions extensions;

  static DecodeResult<ClientHelloPayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const ClientHelloPayload&, const ClientHelloPayload&) = default;
};

struct ServerHelloPayload {
  ProtocolVersion legacy_version = ProtocolVersion::TLSv1_2;
  Random random{};
  SessionId session_id;
  CipherSuite cipher_suite{};
  Compression compression_method = Compression::Null;
  ServerExtensions extensions;

  void encode(base::Bytes& out) const;
  friend bool operator==(const ServerHelloPayload&, const ServerHelloPayload&) = default;
};

// Sent as a ServerHello whose random is kHelloRetryRequestRandom.
struct HelloRetryRequest {
  ProtocolVersion legacy_version = ProtocolVersion::TLSv1_2;
  SessionId session_id;
  CipherSuite cipher_suite{};
  HelloRetryRequestExtensions extensions;

  void encode(base::Bytes& out) const;
  friend bool operator==(const HelloRetryRequest&, const HelloRetryRequest&) = default;
};

// TLS 1.2 Certificate: DER certificates, the end entity first.
struct CertificateChain {
  std::vector<base::Bytes> certificates;

  static DecodeResult<CertificateChain> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateChain&, const CertificateChain&) = default;
};

struct CertificateEntry {
  base::Bytes cert_data;  // DER
  CertificateExtensions extensions;
  friend bool operator==(const CertificateEntry&, const CertificateEntry&) = default;
};

struct Tls13CertificatePayload {
  base::Bytes certificate_request_context;
  std::vector<CertificateEntry> certificate_list;

  static DecodeResult<Tls13CertificatePayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const Tls13CertificatePayload&, const Tls13CertificatePayload&) = default;
};

// TLS 1.2 CertificateRequest.
struct CertificateRequestPayload {
  std::vector<ClientCertificateType> certificate_types;
  std::vector<SignatureScheme> supported_signature_algorithms;
  std::vector<base::Bytes> certificate_authorities;  // DER distinguished names

  static DecodeResult<CertificateRequestPayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateRequestPayload&, const CertificateRequestPayload&) = default;
};

struct CertificateRequestTls13Payload {
  base::Bytes certificate_request_context;
  CertificateRequestExtensions extensions;

  static DecodeResult<CertificateRequestTls13Payload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateRequestTls13Payload&, const CertificateRequestTls13Payload&) = default;
};

// CertificateVerify's body (and a TLS 1.2 ServerKeyExchange's signature).
struct DigitallySignedStruct {
  SignatureScheme scheme{};
  base::Bytes signature;

  static DecodeResult<DigitallySignedStruct> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const DigitallySignedStruct&, const DigitallySignedStruct&) = default;
};

// TLS 1.2 NewSessionTicket.
struct NewSessionTicketPayload {
  std::uint32_t ticket_lifetime_hint = 0;
  base::Bytes ticket;

  static DecodeResult<NewSessionTicketPayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const NewSessionTicketPayload&, const NewSessionTicketPayload&) = default;
};

struct NewSessionTicketTls13Payload {
  std::uint32_t ticket_lifetime = 0;
  std::uint32_t ticket_age_add = 0;
  base::Bytes ticket_nonce;
  base::Bytes ticket;  // never empty
  NewSessionTicketExtensions extensions;

  static DecodeResult<NewSessionTicketTls13Payload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const NewSessionTicketTls13Payload&, const NewSessionTicketTls13Payload&) = default;
};

struct CompressedCertificatePayload {
  CertificateCompressionAlgorithm algorithm{};
  std::uint32_t uncompressed_length = 0;  // 24 bits
  base::Bytes compressed_certificate_message;

  static DecodeResult<CompressedCertificatePayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CompressedCertificatePayload&, const CompressedCertificatePayload&) = default;
};

// The bodies that are nothing but bytes, or nothing at all, each its own
// type so that the body says which message it is.
struct HelloRequest {
  friend bool operator==(const HelloRequest&, const HelloRequest&) = default;
};
struct ServerHelloDone {
  friend bool operator==(const ServerHelloDone&, const ServerHelloDone&) = default;
};
struct EndOfEarlyData {
  friend bool operator==(const EndOfEarlyData&, const EndOfEarlyData&) = default;
};
// Parameters and signature, read by the TLS 1.2 client with the key
// exchange it negotiated.
struct ServerKeyExchangePayload {
  base::Bytes bytes;
  friend bool operator==(const ServerKeyExchangePayload&, const ServerKeyExchangePayload&) = default;
};
struct ClientKeyExchangePayload {
  base::Bytes bytes;
  friend bool operator==(const ClientKeyExchangePayload&, const ClientKeyExchangePayload&) = default;
};
struct FinishedPayload {
  base::Bytes verify_data;
  friend bool operator==(const FinishedPayload&, const FinishedPayload&) = default;
};
// Never received: the transcript's stand-in for a first ClientHello.
struct MessageHashPayload {
  base::Bytes hash;
  friend bool operator==(const MessageHashPayload&, const MessageHashPayload&) = default;
};
struct EncryptedExtensionsPayload {
  ServerExtensions extensions;
  friend bool operator==(const EncryptedExtensionsPayload&, const EncryptedExtensionsPayload&) = default;
};
struct KeyUpdatePayload {
  KeyUpdateRequest request{};  // any code: the handshake judges it
  friend bool operator==(const KeyUpdatePayload&, const KeyUpdatePayload&) = default;
};
struct UnknownHandshakePayload {
  HandshakeType type{};
  base::Bytes body;
  friend bool operator==(const UnknownHandshakePayload&, const UnknownHandshakePayload&) = default;
};

using HandshakeBody =
    std::variant<HelloRequest, ClientHelloPayload, ServerHelloPayload, HelloRetryRequest, CertificateChain,
                 Tls13CertificatePayload, CompressedCertificatePayload, ServerKeyExchangePayload,
                 CertificateRequestPayload, CertificateRequestTls13Payload, DigitallySignedStruct, ServerHelloDone,
                 EndOfEarlyData, ClientKeyExchangePayload, NewSessionTicketPayload, NewSessionTicketTls13Payload,
                 EncryptedExtensionsPayload, KeyUpdatePayload, FinishedPayload, CertificateStatus, MessageHashPayload,
                 UnknownHandshakePayload>;

// The type a body is written under (a HelloRetryRequest under ServerHello's).
HandshakeType wire_type(const HandshakeBody& body);

struct HandshakeMessagePayload {
  // What the message is; HelloRetryRequest for one, although the wire says
  // ServerHello.
  HandshakeType handshake_type{};
  HandshakeBody body;

  explicit HandshakeMessagePayload(HandshakeBody b);
  HandshakeMessagePayload(HandshakeType type, HandshakeBody b) : handshake_type(type), body(std::move(b)) {}

  // One whole message: type, 24-bit length and body, the body read by
  // type and, for Certificate, CertificateRequest and NewSessionTicket, by
  // the version (TLS 1.3's forms for TLSv1_3).
  static DecodeResult<HandshakeMessagePayload> read(Reader& r, ProtocolVersion version);
  // Appends the whole message.
  void encode(base::Bytes& out) const;
  friend bool operator==(const HandshakeMessagePayload&, const HandshakeMessagePayload&) = default;
};

struct AlertMessagePayload {
  AlertLevel level{};
  AlertDescription description{};
  // The level and description, then nothing.
  static DecodeResult<AlertMessagePayload> read(Reader& r);
  friend bool operator==(const AlertMessagePayload&, const AlertMessagePayload&) = default;
};

struct ChangeCipherSpecPayload {
  // The one byte 1, then nothing.
  static DecodeResult<ChangeCipherSpecPayload> read(Reader& r);
  friend bool operator==(const ChangeCipherSpecPayload&, const ChangeCipherSpecPayload&) = default;
};

// A decoded handshake message with its bytes as received, which is what the
// transcript takes.
struct HandshakeMessage {
  HandshakeMessagePayload payload;
  base::Bytes encoded;
  friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

// Several handshake messages sent together (built by the sender only).
struct HandshakeFlight {
  base::Bytes encoded;
  friend bool operator==(const HandshakeFlight&, const HandshakeFlight&) = default;
};

struct ApplicationDataPayload {
  base::Bytes bytes;
  friend bool operator==(const ApplicationDataPayload&, const ApplicationDataPayload&) = default;
};

using MessagePayload = std::variant<AlertMessagePayload, HandshakeMessage, HandshakeFlight, ChangeCipherSpecPayload,
                                    ApplicationDataPayload>;

// A record's plaintext of one content type; `version` selects the
// version-dependent handshake forms.
DecodeResult<MessagePayload> read_message_payload(ContentType type, ProtocolVersion version, base::ConstByteSpan bytes);

// Appends a handshake message's (or flight's) bytes to a transcript; other
// payloads add nothing.
void add_to_transcript(const MessagePayload& payload, base::Bytes& transcript);

}  // namespace vexa::tls::codec
