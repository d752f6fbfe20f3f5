/*
 * Decodes a record's plaintext into a typed message and encodes handshake messages back into
 * bytes. Control goes from the content type to the handshake header, then to a reader chosen by
 * handshake type and sometimes by version; errors are handed up and end the decoding. The readers
 * share one Reader whose position moves forward, so fields must be read in wire order, and the
 * encoders append to one buffer in that same order. A decoded handshake message also keeps its
 * received bytes, which are what the transcript is fed from.
 */
#include "tls/codec/messages.hpp"

#include <algorithm>

#include "tls/codec/writer.hpp"

namespace vexa::tls::codec {

namespace {

using IM = InvalidMessage;
using HT = HandshakeType;

// Merges several lambdas into one visitor by inheriting from all of them and exposing each call
// operator, so that std::visit picks the branch by overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Copies a view of the input. Decoded values go through this copy wherever a span is stored, which
// lets them outlive the record buffer.
base::Bytes owned(base::ConstByteSpan bytes) { return base::Bytes(bytes.begin(), bytes.end()); }

// A u24-prefixed DER certificate; no limit but the list's.
DecodeResult<base::Bytes> read_certificate(Reader& r) {
  auto der = read_prefixed_span(r, 3, false);
  if (!der) return std::unexpected(der.error());
  return owned(*der);
}

DecodeResult<> empty_body(Reader& r, std::string_view name) { return r.expect_end(name); }

// Lifts the result of one body's read into the variant and passes a failure on unchanged, so the
// switch in read_body can stay one line per type.
template <class T>
DecodeResult<HandshakeBody> as_body(DecodeResult<T> value) {
  if (!value) return std::unexpected(value.error());
  return HandshakeBody(std::move(*value));
}

// What every hello starts with.
struct HelloHead {
  ProtocolVersion version;
  Random random;
  SessionId session_id;
};

// Shared by the ClientHello and ServerHello readers, since both begin with version, random and
// session id in this order. It leaves the Reader at the first field where the two differ.
DecodeResult<HelloHead> read_hello_head(Reader& r) {
  auto version = read_enum<ProtocolVersion>(r);
  if (!version) return std::unexpected(version.error());
  auto random = read_random(r);
  if (!random) return std::unexpected(random.error());
  auto session_id = SessionId::read(r);
  if (!session_id) return std::unexpected(session_id.error());
  return HelloHead{*version, *random, *session_id};
}

// A ServerHello, or a HelloRetryRequest when its random says so; the
// version and random read first belong to the result.
DecodeResult<HandshakeMessagePayload> read_server_hello(Reader& r) {
  auto head = read_hello_head(r);
  if (!head) return std::unexpected(head.error());
  auto suite = read_enum<CipherSuite>(r);
  if (!suite) return std::unexpected(suite.error());
  auto compression = read_enum<Compression>(r);
  if (!compression) return std::unexpected(compression.error());
  // The random has to be examined before the extensions, because the same codes have different
  // bodies in the two messages: key_share is a bare group in a HelloRetryRequest but a group with
  // a key in a ServerHello.
  if (head->random == kHelloRetryRequestRandom) {
    // HelloRetryRequest has no compression field and its encode writes Null, so any other value
    // could not be kept and is refused.
    if (*compression != Compression::Null) return std::unexpected(IM::Kind::UnsupportedCompression);
    auto extensions = HelloRetryRequestExtensions::read(r);
    if (!extensions) return std::unexpected(extensions.error());
    // The random is dropped here because the type now carries that fact; HelloRetryRequest::encode
    // writes the constant back. The end of the body is left for HandshakeMessagePayload::read to
    // check.
    return HandshakeMessagePayload(HT::HelloRetryRequest,
                                   HelloRetryRequest{head->version, head->session_id, *suite, std::move(*extensions)});
  }
  ServerHelloPayload hello{head->version, head->random, head->session_id, *suite, *compression, {}};
  // A TLS 1.2 ServerHello may end right after the compression method. The extensions then keep
  // their defaults, with every optional empty and every flag false.
  if (r.has_more()) {
    auto extensions = ServerExtensions::read(r);
    if (!extensions) return std::unexpected(extensions.error());
    hello.extensions = std::move(*extensions);
  }
  if (auto end = r.expect_end("ServerHelloPayload"); !end) return std::unexpected(end.error());
  return HandshakeMessagePayload(HT::ServerHello, std::move(hello));
}

// Reads the body of every type but ServerHello, which HandshakeMessagePayload::read handles first.
// Only Certificate, CertificateRequest and NewSessionTicket look at the version. Most branches do
// not check for leftover bytes, because the caller does so once for all of them.
DecodeResult<HandshakeBody> read_body(HT type, Reader& r, ProtocolVersion version) {
  const bool tls13 = version == ProtocolVersion::TLSv1_3;
  switch (type) {
    case HT::HelloRequest:
      // A HelloRequest with content is not an error here: it is kept as an unknown payload under
      // its own type, bytes included, so a HelloRequest value always stands for an empty body.
      if (r.has_more()) return UnknownHandshakePayload{type, owned(r.remaining())};
      return HelloRequest{};
    case HT::ClientHello: return as_body(ClientHelloPayload::read(r));
    case HT::Certificate:
      if (tls13) return as_body(Tls13CertificatePayload::read(r));
      return as_body(CertificateChain::read(r));
    // This body and the next two stay raw because their layout or length depends on the negotiated
    // suite, which is not known here. EcdheServerKeyExchange::read can parse these bytes later.
    case HT::ServerKeyExchange: return ServerKeyExchangePayload{owned(r.remaining())};
    case HT::ClientKeyExchange: return ClientKeyExchangePayload{owned(r.remaining())};
    case HT::Finished: return FinishedPayload{owned(r.remaining())};
    case HT::ServerHelloDone:
      if (auto ok = empty_body(r, "ServerHelloDone"); !ok) return std::unexpected(ok.error());
      return ServerHelloDone{};
    case HT::EndOfEarlyData:
      if (auto ok = empty_body(r, "EndOfEarlyData"); !ok) return std::unexpected(ok.error());
      return EndOfEarlyData{};
    case HT::CertificateRequest:
      if (tls13) return as_body(CertificateRequestTls13Payload::read(r));
      return as_body(CertificateRequestPayload::read(r));
    case HT::CertificateVerify: return as_body(DigitallySignedStruct::read(r));
    case HT::NewSessionTicket:
      if (tls13) return as_body(NewSessionTicketTls13Payload::read(r));
      return as_body(NewSessionTicketPayload::read(r));
    case HT::EncryptedExtensions: {
      auto extensions = ServerExtensions::read(r);
      if (!extensions) return std::unexpected(extensions.error());
      return EncryptedExtensionsPayload{std::move(*extensions)};
    }
    case HT::KeyUpdate: {
      // The code is stored without comparing it to the known requests.
      auto request = read_enum<KeyUpdateRequest>(r);
      if (!request) return std::unexpected(request.error());
      return KeyUpdatePayload{*request};
    }
    case HT::CertificateStatus: return as_body(CertificateStatus::read(r));
    case HT::CompressedCertificate: return as_body(CompressedCertificatePayload::read(r));
    // MessageHash exists only as a synthetic transcript entry, so receiving one is an error.
    case HT::MessageHash: return std::unexpected(IM::unexpected_message("MessageHash"));
    // A real HelloRetryRequest arrives under ServerHello's code and is recognised by its random.
    // This code on the wire is therefore refused, and the type can only come from
    // read_server_hello.
    case HT::HelloRetryRequest: return std::unexpected(IM::unexpected_message("HelloRetryRequest"));
    // Unrecognised types keep both code and bytes, so encoding them again gives the same message.
    default: return UnknownHandshakePayload{type, owned(r.remaining())};
  }
}

// What every hello starts with.
void write_hello_head(base::Bytes& out, ProtocolVersion version, const Random& random, const SessionId& session_id) {
  write_enum(out, version);
  out.insert(out.end(), random.begin(), random.end());
  session_id.encode(out);
}

// Writes the body alone, without type or length. The last lambda is a template, so the exact
// overloads above it win when both match, and it serves the types that have their own encode. A
// new type without an encode member needs its own branch here or the visit will not compile.
void write_body(base::Bytes& out, const HandshakeBody& body) {
  const auto raw = [&](const base::Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  std::visit(Overloaded{
                 [](const HelloRequest&) {},
                 [](const ServerHelloDone&) {},
                 [](const EndOfEarlyData&) {},
                 [&](const ServerKeyExchangePayload& p) { raw(p.bytes); },
                 [&](const ClientKeyExchangePayload& p) { raw(p.bytes); },
                 [&](const FinishedPayload& p) { raw(p.verify_data); },
                 [&](const MessageHashPayload& p) { raw(p.hash); },
                 [&](const UnknownHandshakePayload& p) { raw(p.body); },
                 [&](const EncryptedExtensionsPayload& p) { p.extensions.encode(out); },
                 [&](const KeyUpdatePayload& p) { write_enum(out, p.request); },
                 [&](const auto& p) { p.encode(out); },
             },
             body);
}

}  // namespace

// Unlike read_server_hello, this calls the extension read even when no bytes are left, so what a
// missing block means is decided by ClientExtensions::read.
DecodeResult<ClientHelloPayload> ClientHelloPayload::read(Reader& r) {
  auto head = read_hello_head(r);
  if (!head) return std::unexpected(head.error());
  auto suites = read_enum_list<CipherSuite>(lists::kCipherSuites, r);
  if (!suites) return std::unexpected(suites.error());
  auto compressions = read_enum_list<Compression>(lists::kCompressions, r);
  if (!compressions) return std::unexpected(compressions.error());
  auto extensions = ClientExtensions::read(r);
  if (!extensions) return std::unexpected(extensions.error());
  if (auto end = r.expect_end("ClientHelloPayload"); !end) return std::unexpected(end.error());
  return ClientHelloPayload{
      head->version,         head->random, head->session_id, std::move(*suites), std::move(*compressions),
      std::move(*extensions)};
}

void ClientHelloPayload::encode(base::Bytes& out) const {
  write_hello_head(out, client_version, random, session_id);
  // The two lists have prefixes of different width, counted in bytes and not in entries: two
  // suites are written as length 00 04 and four bytes, a single null compression as 01 00.
  write_enum_list<CipherSuite>(out, ListLengthKind::NonEmptyU16, cipher_suites);
  write_enum_list<Compression>(out, ListLengthKind::NonEmptyU8, compression_methods);
  extensions.encode(out);
}

void ServerHelloPayload::encode(base::Bytes& out) const {
  write_hello_head(out, legacy_version, random, session_id);
  write_enum(out, cipher_suite);
  write_enum(out, compression_method);
  extensions.encode(out);
}

// The random and compression method are written as constants because the struct has no fields for
// them. This random is the only thing that lets a receiver tell the message from a ServerHello.
void HelloRetryRequest::encode(base::Bytes& out) const {
  write_hello_head(out, legacy_version, kHelloRetryRequestRandom, session_id);
  write_enum(out, cipher_suite);
  write_enum(out, Compression::Null);
  extensions.encode(out);
}

DecodeResult<CertificateChain> CertificateChain::read(Reader& r) {
  CertificateChain out;
  // Each call takes one certificate off the list's reader and appends it, so the order received is
  // kept. That order matters, as the end entity comes first.
  auto ok = read_list(lists::kCertificates, r, [&](Reader& body) -> DecodeResult<> {
    auto der = read_certificate(body);
    if (!der) return std::unexpected(der.error());
    out.certificates.push_back(std::move(*der));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The outer length counts the inner prefixes too: one 500-byte certificate has an inner length of
// 500 and a list length of 503.
void CertificateChain::encode(base::Bytes& out) const { write_payload_list(out, ListLengthKind::U24, 3, certificates); }

DecodeResult<Tls13CertificatePayload> Tls13CertificatePayload::read(Reader& r) {
  auto context = read_payload_u8(r);
  if (!context) return std::unexpected(context.error());
  Tls13CertificatePayload out{std::move(*context), {}};
  // In TLS 1.3 each certificate is followed by its own extension block, so both must be read in
  // one call; otherwise the next call would take the block for a certificate length.
  auto ok = read_list(lists::kCertificates, r, [&](Reader& body) -> DecodeResult<> {
    auto der = read_certificate(body);
    if (!der) return std::unexpected(der.error());
    auto extensions = CertificateExtensions::read(body);
    if (!extensions) return std::unexpected(extensions.error());
    out.certificate_list.push_back({std::move(*der), std::move(*extensions)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

void Tls13CertificatePayload::encode(base::Bytes& out) const {
  write_prefixed(out, 1, certificate_request_context);
  // The list length covers every entry with its prefixes and extensions, so it can be finished
  // only after the loop.
  LengthPrefixedWriter list(out, ListLengthKind::U24);
  for (const auto& entry : certificate_list) {
    write_prefixed(out, 3, entry.cert_data);
    entry.extensions.encode(out);
  }
  list.finish();
}

// The TLS 1.2 form has three lists in a fixed order: certificate types, signature schemes, then
// authority names. All three must be present, though the bytes after them are left to the caller
// to check.
DecodeResult<CertificateRequestPayload> CertificateRequestPayload::read(Reader& r) {
  auto types = read_enum_list<ClientCertificateType>(lists::kClientCertificateTypes, r);
  if (!types) return std::unexpected(types.error());
  auto schemes = read_enum_list<SignatureScheme>(lists::kSignatureSchemes, r);
  if (!schemes) return std::unexpected(schemes.error());
  auto names = detail::read_distinguished_names(r);
  if (!names) return std::unexpected(names.error());
  return CertificateRequestPayload{std::move(*types), std::move(*schemes), std::move(*names)};
}

void CertificateRequestPayload::encode(base::Bytes& out) const {
  write_enum_list<ClientCertificateType>(out, ListLengthKind::NonEmptyU8, certificate_types);
  write_enum_list<SignatureScheme>(out, ListLengthKind::NonEmptyU16, supported_signature_algorithms);
  detail::write_distinguished_names(out, certificate_authorities);
}

// Here the schemes and authorities travel as extensions after the context, and their fields are
// optionals. A user of the result has to test each one before reading it.
DecodeResult<CertificateRequestTls13Payload> CertificateRequestTls13Payload::read(Reader& r) {
  auto context = read_payload_u8(r);
  if (!context) return std::unexpected(context.error());
  auto extensions = CertificateRequestExtensions::read(r);
  if (!extensions) return std::unexpected(extensions.error());
  return CertificateRequestTls13Payload{std::move(*context), std::move(*extensions)};
}

void CertificateRequestTls13Payload::encode(base::Bytes& out) const {
  write_prefixed(out, 1, certificate_request_context);
  extensions.encode(out);
}

// Does not check for the end of input, because it is used both for a whole CertificateVerify body
// and for the tail of a ServerKeyExchange. In each case the caller makes that check.
DecodeResult<DigitallySignedStruct> DigitallySignedStruct::read(Reader& r) {
  auto scheme = read_enum<SignatureScheme>(r);
  if (!scheme) return std::unexpected(scheme.error());
  auto signature = read_payload_u16(r);
  if (!signature) return std::unexpected(signature.error());
  return DigitallySignedStruct{*scheme, std::move(*signature)};
}

void DigitallySignedStruct::encode(base::Bytes& out) const {
  write_enum(out, scheme);
  write_prefixed(out, 2, signature);
}

DecodeResult<NewSessionTicketPayload> NewSessionTicketPayload::read(Reader& r) {
  auto hint = r.u32();
  if (!hint) return std::unexpected(hint.error());
  auto ticket = read_payload_u16(r);
  if (!ticket) return std::unexpected(ticket.error());
  return NewSessionTicketPayload{*hint, std::move(*ticket)};
}

// The hint is a 32-bit big-endian number of seconds: two hours, 7200, is written as 00 00 1C 20.
void NewSessionTicketPayload::encode(base::Bytes& out) const {
  base::WireWriter(out).be32(ticket_lifetime_hint);
  write_prefixed(out, 2, ticket);
}

DecodeResult<NewSessionTicketTls13Payload> NewSessionTicketTls13Payload::read(Reader& r) {
  auto lifetime = r.u32();
  if (!lifetime) return std::unexpected(lifetime.error());
  auto age_add = r.u32();
  if (!age_add) return std::unexpected(age_add.error());
  auto nonce = read_payload_u8(r);
  if (!nonce) return std::unexpected(nonce.error());
  // Uses the non-empty read, unlike the TLS 1.2 form above, and so upholds the rule that a decoded
  // TLS 1.3 ticket has at least one byte.
  auto ticket = read_non_empty_payload_u16(r);
  if (!ticket) return std::unexpected(ticket.error());
  auto extensions = NewSessionTicketExtensions::read(r);
  if (!extensions) return std::unexpected(extensions.error());
  return NewSessionTicketTls13Payload{*lifetime, *age_add, std::move(*nonce), std::move(*ticket),
                                      std::move(*extensions)};
}

void NewSessionTicketTls13Payload::encode(base::Bytes& out) const {
  // Both numbers must come before the nonce, lifetime first. They have the same width, so swapping
  // them would still decode, but with wrong values.
  base::WireWriter(out).be32(ticket_lifetime).be32(ticket_age_add);
  write_prefixed(out, 1, ticket_nonce);
  write_prefixed(out, 2, ticket);
  extensions.encode(out);
}

// Two 24-bit lengths follow the algorithm. The first is the size after decompression and is only
// recorded; the second is the prefix of the compressed bytes and decides how much is read. Nothing
// is decompressed here, so the two are not compared with the real output.
DecodeResult<CompressedCertificatePayload> CompressedCertificatePayload::read(Reader& r) {
  auto algorithm = read_enum<CertificateCompressionAlgorithm>(r);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto length = r.u24();
  if (!length) return std::unexpected(length.error());
  auto compressed = read_prefixed_span(r, 3, false);
  if (!compressed) return std::unexpected(compressed.error());
  return CompressedCertificatePayload{*algorithm, *length, owned(*compressed)};
}

void CompressedCertificatePayload::encode(base::Bytes& out) const {
  write_enum(out, algorithm);
  // The field is 32 bits wide but goes out as 24, so it must not exceed 16,777,215.
  base::WireWriter(out).be24(uncompressed_length);
  write_prefixed(out, 3, compressed_certificate_message);
}

// Maps each body type to its wire code. Several types share one code, such as both Certificate
// forms, so the mapping cannot be reversed without the version or the random. There is no
// catch-all branch: a new HandshakeBody alternative fails to compile until it is given a code.
HandshakeType wire_type(const HandshakeBody& body) {
  return std::visit(Overloaded{
                        [](const HelloRequest&) { return HT::HelloRequest; },
                        [](const ClientHelloPayload&) { return HT::ClientHello; },
                        [](const ServerHelloPayload&) { return HT::ServerHello; },
                        [](const HelloRetryRequest&) { return HT::ServerHello; },
                        [](const CertificateChain&) { return HT::Certificate; },
                        [](const Tls13CertificatePayload&) { return HT::Certificate; },
                        [](const CompressedCertificatePayload&) { return HT::CompressedCertificate; },
                        [](const ServerKeyExchangePayload&) { return HT::ServerKeyExchange; },
                        [](const CertificateRequestPayload&) { return HT::CertificateRequest; },
                        [](const CertificateRequestTls13Payload&) { return HT::CertificateRequest; },
                        [](const DigitallySignedStruct&) { return HT::CertificateVerify; },
                        [](const ServerHelloDone&) { return HT::ServerHelloDone; },
                        [](const EndOfEarlyData&) { return HT::EndOfEarlyData; },
                        [](const ClientKeyExchangePayload&) { return HT::ClientKeyExchange; },
                        [](const NewSessionTicketPayload&) { return HT::NewSessionTicket; },
                        [](const NewSessionTicketTls13Payload&) { return HT::NewSessionTicket; },
                        [](const EncryptedExtensionsPayload&) { return HT::EncryptedExtensions; },
                        [](const KeyUpdatePayload&) { return HT::KeyUpdate; },
                        [](const FinishedPayload&) { return HT::Finished; },
                        [](const CertificateStatus&) { return HT::CertificateStatus; },
                        [](const MessageHashPayload&) { return HT::MessageHash; },
                        [](const UnknownHandshakePayload& p) { return p.type; },
                    },
                    body);
}

// Derives the type from the body, with the one exception that a HelloRetryRequest is not labelled
// by its wire code. Members are initialised in declaration order, so handshake_type inspects b
// before body moves from it; declaring body first would break this.
HandshakeMessagePayload::HandshakeMessagePayload(HandshakeBody b)
    : handshake_type(std::holds_alternative<HelloRetryRequest>(b) ? HT::HelloRetryRequest : wire_type(b)),
      body(std::move(b)) {}

DecodeResult<HandshakeMessagePayload> HandshakeMessagePayload::read(Reader& r, ProtocolVersion version) {
  auto type = read_enum<HandshakeType>(r);
  if (!type) return std::unexpected(type.error());
  auto len = r.u24();
  if (!len) return std::unexpected(len.error());
  // The body gets its own reader limited to the declared length, so a malformed body cannot run
  // into the next message. For a Finished with 12 bytes of verify data, the header 14 00 00 0C and
  // the body together take 16 bytes.
  auto body = r.sub_reader(*len);
  if (!body) return std::unexpected(body.error());
  // ServerHello is kept apart because its reader chooses the resulting type itself. For everything
  // else the wire code is passed on as the type.
  DecodeResult<HandshakeMessagePayload> out =
      *type == HT::ServerHello ? read_server_hello(*body) : [&]() -> DecodeResult<HandshakeMessagePayload> {
    auto decoded = read_body(*type, *body, version);
    if (!decoded) return std::unexpected(decoded.error());
    return HandshakeMessagePayload(*type, std::move(*decoded));
  }();
  if (!out) return out;
  // Catches bytes left over inside the declared length for body readers that do not check it
  // themselves, such as the certificate lists and DigitallySignedStruct.
  if (auto end = body->expect_end("HandshakeMessagePayload"); !end) return std::unexpected(end.error());
  return out;
}

void HandshakeMessagePayload::encode(base::Bytes& out) const {
  // The code comes from the body, not from handshake_type, so a HelloRetryRequest goes out as a
  // ServerHello and changing handshake_type alone does not alter the bytes.
  write_enum(out, wire_type(body));
  LengthPrefixedWriter len(out, 3);
  write_body(out, body);
  // The length is known only once the body has been appended, so finish must follow write_body.
  len.finish();
}

// An alert is exactly two bytes, for example 02 28 for a fatal handshake_failure; a third byte is
// an error.
DecodeResult<AlertMessagePayload> AlertMessagePayload::read(Reader& r) {
  auto level = read_enum<AlertLevel>(r);
  if (!level) return std::unexpected(level.error());
  auto description = read_enum<AlertDescription>(r);
  if (!description) return std::unexpected(description.error());
  if (auto end = r.expect_end("AlertMessagePayload"); !end) return std::unexpected(end.error());
  return AlertMessagePayload{*level, *description};
}

DecodeResult<ChangeCipherSpecPayload> ChangeCipherSpecPayload::read(Reader& r) {
  auto value = r.u8();
  if (!value) return std::unexpected(value.error());
  // Since 1 is the only value accepted, the payload struct has nothing to store.
  if (*value != 1) return std::unexpected(IM::Kind::InvalidCcs);
  if (auto end = r.expect_end("ChangeCipherSpecPayload"); !end) return std::unexpected(end.error());
  return ChangeCipherSpecPayload{};
}

namespace {

// Does for MessagePayload what as_body does for HandshakeBody.
template <class T>
DecodeResult<MessagePayload> wrap(DecodeResult<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return MessagePayload(std::move(*decoded));
}

}  // namespace

// Only the handshake branch uses the version. The bytes are taken as plaintext, and the values
// returned own their copies.
DecodeResult<MessagePayload> read_message_payload(ContentType type, ProtocolVersion version,
                                                  base::ConstByteSpan bytes) {
  Reader r(bytes);
  switch (type) {
    case ContentType::ApplicationData: return ApplicationDataPayload{owned(bytes)};
    case ContentType::Alert: return wrap(AlertMessagePayload::read(r));
    case ContentType::ChangeCipherSpec: return wrap(ChangeCipherSpecPayload::read(r));
    case ContentType::Handshake: {
      auto message = HandshakeMessagePayload::read(r, version);
      if (!message) return std::unexpected(message.error());
      // The position is taken after the read, so the copy covers exactly the header and body of
      // this one message. The received bytes are kept because encoding the payload again may not
      // reproduce them: extensions are written in a fixed order, and a change of one byte would
      // change the transcript hash.
      return HandshakeMessage{std::move(*message), owned(bytes.first(r.pos()))};
    }
    default: return std::unexpected(IM::Kind::InvalidContentType);
  }
}

// Appends the stored bytes and does not encode the payload again, so editing a HandshakeMessage's
// payload has no effect here unless encoded is updated too. A flight may add several messages at
// once.
void add_to_transcript(const MessagePayload& payload, base::Bytes& transcript) {
  if (const auto* m = std::get_if<HandshakeMessage>(&payload)) {
    transcript.insert(transcript.end(), m->encoded.begin(), m->encoded.end());
  } else if (const auto* f = std::get_if<HandshakeFlight>(&payload)) {
    transcript.insert(transcript.end(), f->encoded.begin(), f->encoded.end());
  }
}

}  // namespace vexa::tls::codec
