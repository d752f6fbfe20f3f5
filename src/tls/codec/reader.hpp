// Reading TLS structures from received bytes.
//
// A Reader is a bounds-checked cursor over one received span; every field
// read through it either fits or fails with the InvalidMessage that names
// what was missing (a structure that fails is abandoned, whatever it read). The
// forms here are the ones every message is built from: integers, the
// length-prefixed byte strings, length-prefixed lists of elements and the
// open wire enumerations.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"

namespace vexa::tls::codec {

template <class T = void>
using DecodeResult = std::expected<T, InvalidMessage>;

class Reader {
 public:
  explicit Reader(base::ConstByteSpan bytes) : wire_(bytes) {}

  // The next n bytes, or nothing (and the cursor unmoved) when fewer are left.
  std::optional<base::ConstByteSpan> next_bytes(std::size_t n);
  // A reader over the next n bytes, this one moving past them.
  DecodeResult<Reader> sub_reader(std::size_t n);
  // Everything left; the cursor moves to the end.
  base::ConstByteSpan remaining();
  bool has_more() const { return !wire_.at_end(); }
  std::size_t left() const { return wire_.remaining(); }
  std::size_t pos() const { return wire_.pos(); }
  // TrailingData(name) unless everything was read.
  DecodeResult<> expect_end(std::string_view name) const;

  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint32_t> u24();
  DecodeResult<std::uint32_t> u32();

 private:
  base::WireReader wire_;
};

// A wire enumeration's code; MissingData(the type's name) when short.
template <WireEnum E>
DecodeResult<E> read_enum(Reader& r) {
  using Code = std::underlying_type_t<E>;
  auto bytes = r.next_bytes(sizeof(Code));
  if (!bytes) return std::unexpected(InvalidMessage::missing_data(WireEnumInfo<E>::type_name));
  if constexpr (sizeof(Code) == 1) return from_code<E>((*bytes)[0]);
  else return from_code<E>(base::wire::load_be16(*bytes));
}

// The length-prefixed byte strings. The non-empty forms refuse a zero
// length before comparing it with the input, so 00 at the very end is
// IllegalEmptyValue rather than a shortfall.
DecodeResult<base::ConstByteSpan> read_prefixed_span(Reader& r, std::size_t width, bool non_empty);
DecodeResult<base::Bytes> read_payload_u8(Reader& r);
DecodeResult<base::Bytes> read_payload_u16(Reader& r);
DecodeResult<base::Bytes> read_non_empty_payload_u8(Reader& r);
DecodeResult<base::Bytes> read_non_empty_payload_u16(Reader& r);

inline constexpr std::size_t kRandomSize = 32;
using Random = std::array<std::uint8_t, kRandomSize>;
// Exactly 32 bytes; MissingData("Random") when short.
DecodeResult<Random> read_random(Reader& r);

// A session id: up to 32 bytes.
class SessionId {
 public:
  static constexpr std::size_t kMaxSize = 32;

  SessionId() = default;
  // The first 32 bytes at most.
  explicit SessionId(base::ConstByteSpan bytes);

  static DecodeResult<SessionId> read(Reader& r);
  void encode(base::Bytes& out) const;

  base::ConstByteSpan bytes() const { return base::ConstByteSpan(bytes_).first(size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const SessionId& a, const SessionId& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

 private:
  std::array<std::uint8_t, kMaxSize> bytes_{};
  std::uint8_t size_ = 0;
};

// How a list's length prefix is coded; each list has one fixed kind.
enum class ListLengthKind : std::uint8_t { NonEmptyU8, U16, NonEmptyU16, U24 };

constexpr std::size_t prefix_width(ListLengthKind kind) {
  switch (kind) {
    case ListLengthKind::NonEmptyU8: return 1;
    case ListLengthKind::U16:
    case ListLengthKind::NonEmptyU16: return 2;
    case ListLengthKind::U24: return 3;
  }
  return 2;
}

// A list's prefix kind and the error an empty (or, for U24, over-long) list
// yields.
struct ListRule {
  ListLengthKind kind;
  InvalidMessage error = InvalidMessage::Kind::MessageTooShort;  // unused by U16 lists
  std::size_t max = 0;                                           // U24 only
};

namespace lists {
inline constexpr ListRule kCipherSuites{ListLengthKind::NonEmptyU16,
                                        InvalidMessage::illegal_empty_list("CipherSuites")};
inline constexpr ListRule kCompressions{ListLengthKind::NonEmptyU8, InvalidMessage::illegal_empty_list("Compressions")};
inline constexpr ListRule kECPointFormats{ListLengthKind::NonEmptyU8,
                                          InvalidMessage::illegal_empty_list("ECPointFormats")};
inline constexpr ListRule kNamedGroups{ListLengthKind::NonEmptyU16, InvalidMessage::illegal_empty_list("NamedGroups")};
inline constexpr ListRule kSignatureSchemes{ListLengthKind::NonEmptyU16, InvalidMessage::Kind::NoSignatureSchemes};
inline constexpr ListRule kProtocolNames{ListLengthKind::NonEmptyU16,
                                         InvalidMessage::illegal_empty_list("ProtocolNames")};
inline constexpr ListRule kServerNames{ListLengthKind::NonEmptyU16, InvalidMessage::illegal_empty_list("ServerNames")};
inline constexpr ListRule kProtocolVersions{ListLengthKind::NonEmptyU8,
                                            InvalidMessage::illegal_empty_list("ProtocolVersions")};
inline constexpr ListRule kPskKeyExchangeModes{ListLengthKind::NonEmptyU8,
                                               InvalidMessage::illegal_empty_list("PskKeyExchangeModes")};
inline constexpr ListRule kPskIdentities{ListLengthKind::NonEmptyU16,
                                         InvalidMessage::illegal_empty_list("PskIdentities")};
inline constexpr ListRule kPskBinders{ListLengthKind::NonEmptyU16, InvalidMessage::illegal_empty_list("PskBinders")};
inline constexpr ListRule kCertificateTypes{ListLengthKind::NonEmptyU8,
                                            InvalidMessage::illegal_empty_list("CertificateTypes")};
inline constexpr ListRule kClientCertificateTypes{ListLengthKind::NonEmptyU8,
                                                  InvalidMessage::illegal_empty_list("ClientCertificateTypes")};
inline constexpr ListRule kCertificateCompressionAlgorithms{
    ListLengthKind::NonEmptyU8, InvalidMessage::illegal_empty_list("CertificateCompressionAlgorithms")};
inline constexpr ListRule kExtensionTypes{ListLengthKind::NonEmptyU8,
                                          InvalidMessage::illegal_empty_list("ExtensionTypes")};
inline constexpr ListRule kHpkeSymmetricCipherSuites{ListLengthKind::NonEmptyU16,
                                                     InvalidMessage::illegal_empty_list("HpkeSymmetricCipherSuites")};
inline constexpr ListRule kDistinguishedNames{ListLengthKind::U16};
inline constexpr ListRule kEchConfigs{ListLengthKind::U16};
inline constexpr ListRule kKeyShares{ListLengthKind::U16};
inline constexpr ListRule kOcspResponderIds{ListLengthKind::U16};
inline constexpr std::size_t kMaxCertificateListSize = 0x10000;
inline constexpr ListRule kCertificates{ListLengthKind::U24, InvalidMessage::Kind::CertificatePayloadTooLarge,
                                        kMaxCertificateListSize};
}  // namespace lists

// Only the prefix, with the kind's rule; not compared with the input.
DecodeResult<std::size_t> read_len(const ListRule& rule, Reader& r);
// The prefix and a reader over the list's bytes.
DecodeResult<Reader> read_list_body(const ListRule& rule, Reader& r);

// Reads the elements with `element(Reader&) -> DecodeResult<>` until the
// list's bytes are used up.
template <class F>
DecodeResult<> read_list(const ListRule& rule, Reader& r, F&& element) {
  auto body = read_list_body(rule, r);
  if (!body) return std::unexpected(body.error());
  while (body->has_more()) {
    if (auto ok = element(*body); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// A list of codes, in wire order, duplicates kept.
template <WireEnum E>
DecodeResult<std::vector<E>> read_enum_list(const ListRule& rule, Reader& r) {
  std::vector<E> out;
  auto ok = read_list(rule, r, [&](Reader& body) -> DecodeResult<> {
    auto value = read_enum<E>(body);
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// A list of prefixed byte strings (ALPN names, binders, distinguished names).
DecodeResult<std::vector<base::Bytes>> read_payload_list(const ListRule& rule, Reader& r, std::size_t item_width,
                                                         bool items_non_empty);

// A key share: the group and its key-exchange bytes (never empty).
struct KeyShareEntry {
  NamedGroup group{};
  base::Bytes payload;

  static DecodeResult<KeyShareEntry> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const KeyShareEntry&, const KeyShareEntry&) = default;
};

}  // namespace vexa::tls::codec
