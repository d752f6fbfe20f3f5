// The DNS message codec: RFC 1035 messages with EDNS(0) (RFC 6891) and the
// client-subnet option (RFC 7871).
//
// Pure functions over byte spans. Every multi-byte field is read and written
// big-endian byte by byte, so the host's byte order and word size never
// matter. Decoding never trusts a count from the wire to size anything: a
// section grows one parsed entry at a time, so a header that announces
// 65535 records in a 40-byte datagram fails after the bytes run out instead
// of allocating for them.
//
// Names are kept in presentation form, fully qualified ("a.test.", the root
// "."), with '.', '\\' and bytes outside printable ASCII escaped as in zone
// files ("\\.", "\\\\", "\\DDD"). Names inside the rdata of the types that
// RFC 1035 and RFC 3597 allow to be compressed are expanded on decode, so a
// record's rdata is always self-contained and re-encodes as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/wire.hpp"

namespace vexa::dns {

using Bytes = std::vector<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// The fixed header in front of every message's sections.
inline constexpr std::size_t kHeaderLen = 12;

// Record types and classes this system reads by value.
namespace rr {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNS = 2;
inline constexpr std::uint16_t kCNAME = 5;
inline constexpr std::uint16_t kSOA = 6;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kMX = 15;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kSRV = 33;
inline constexpr std::uint16_t kDNAME = 39;
inline constexpr std::uint16_t kOPT = 41;
inline constexpr std::uint16_t kSVCB = 64;
inline constexpr std::uint16_t kHTTPS = 65;
inline constexpr std::uint16_t kANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
}  // namespace rr

namespace rcode {
inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNxDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;
}  // namespace rcode

inline constexpr std::uint16_t kEdnsClientSubnet = 8;

struct Header {
  std::uint16_t id = 0;
  bool qr = false;          // a response
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;  // the reserved bit, carried as received
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // the header's 4 bits; EDNS holds the upper 8

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  std::uint16_t qtype = rr::kA;
  std::uint16_t qclass = rr::kClassIN;

  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record. For OPT the class is the UDP payload size and the
// TTL holds the extended rcode, version and flags (see Edns).
struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = rr::kClassIN;
  std::uint32_t ttl = 0;
  Bytes rdata;  // uncompressed wire form

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;

  friend bool operator==(const Message&, const Message&) = default;
};

enum class CodecErrorKind : std::uint8_t {
  ShortHeader,      // fewer than 12 bytes
  Truncated,        // a field runs past the end of the message
  BadLabel,         // a label type other than plain or pointer
  BadPointer,       // a compression pointer that does not point backwards
  TooManyPointers,  // more hops than any legal name needs
  NameTooLong,      // more than 255 bytes in wire form, or a label over 63
  BadName,          // a text name that is not a valid name
  BadRdata,         // rdata of a known type that does not hold its fields
  TrailingBytes,    // bytes after the last announced record
  TooLarge,         // an encoded message over 65535 bytes or a count over 65535
};

// The codec's error; an error object, so clients can box it unchanged.
class CodecError final : public base::ErrorObject {
 public:
  CodecError(CodecErrorKind kind, std::size_t offset) : kind_(kind), offset_(offset) {}
  CodecErrorKind kind() const { return kind_; }
  // Where in the input the fault was found (0 for encode errors).
  std::size_t offset() const { return offset_; }
  std::string message() const override;

  friend bool operator==(const CodecError& a, const CodecError& b) {
    return a.kind_ == b.kind_ && a.offset_ == b.offset_;
  }

 private:
  CodecErrorKind kind_;
  std::size_t offset_;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

CodecResult<Message> decode_message(ConstBytes wire);
// Owner and question names are compressed against earlier names; rdata is
// written as it is held.
CodecResult<Bytes> encode_message(const Message& message);

// Only the 12-byte header (the server answers malformed queries from it).
CodecResult<Header> decode_header(ConstBytes wire);

// --- names ------------------------------------------------------------

// Presentation text to uncompressed wire form; a missing final dot is
// added. "" and "." are the root.
CodecResult<Bytes> name_to_wire(std::string_view name);
// The canonical presentation text of a name ("a.test" -> "a.test.").
CodecResult<std::string> canonical_name(std::string_view name);
// Equal ignoring ASCII case, with or without the final dot.
bool names_equal(std::string_view a, std::string_view b);

// --- walking the wire form ----------------------------------------------

// The offset just past the (possibly compressed) name at `at`; its labels
// are not read past a pointer. Truncated or BadLabel when the bytes there
// are not a name.
CodecResult<std::size_t> skip_name(ConstBytes wire, std::size_t at);

// One record as found in the wire form.
struct WireRecord {
  std::uint8_t section = 0;  // 0 answer, 1 authority, 2 additional
  std::uint16_t type = 0;
  std::size_t ttl_at = 0;    // offset of the 4-byte TTL field
  std::size_t rdata_at = 0;  // offset of the rdata, which lies inside the message
  std::size_t rdata_length = 0;
};

// Calls `visit(const WireRecord&)` for every record of a wire-form message,
// in order, skipping names and rdata instead of decoding them: for changing
// fixed fields of a message in place. Fails as decode_message would when
// the bytes do not hold what the header announces (the names' pointers are
// not followed, so it checks less than a decode does).
template <class Visit>
CodecResult<void> for_each_wire_record(ConstBytes wire, Visit&& visit) {
  constexpr std::size_t kHeader = 12;
  if (wire.size() < kHeader) return std::unexpected(CodecError(CodecErrorKind::ShortHeader, wire.size()));
  const auto u16 = [&](std::size_t at) { return base::wire::load_be16(wire.subspan(at)); };
  std::size_t at = kHeader;
  for (std::uint16_t i = 0, n = u16(4); i < n; ++i) {
    auto end = skip_name(wire, at);
    if (!end) return std::unexpected(end.error());
    if (wire.size() - *end < 4) return std::unexpected(CodecError(CodecErrorKind::Truncated, *end));
    at = *end + 4;
  }
  for (std::uint8_t section = 0; section < 3; ++section) {
    for (std::uint16_t i = 0, n = u16(6 + 2 * section); i < n; ++i) {
      auto end = skip_name(wire, at);
      if (!end) return std::unexpected(end.error());
      at = *end;
      if (wire.size() - at < 10) return std::unexpected(CodecError(CodecErrorKind::Truncated, at));
      const std::size_t rdlength = u16(at + 8);
      if (wire.size() - at - 10 < rdlength) return std::unexpected(CodecError(CodecErrorKind::Truncated, at + 10));
      visit(WireRecord{section, u16(at), at + 4, at + 10, rdlength});
      at += 10 + rdlength;
    }
  }
  if (at != wire.size()) return std::unexpected(CodecError(CodecErrorKind::TrailingBytes, at));
  return {};
}

// --- typed records -------------------------------------------------------

Record make_a(std::string name, std::uint32_t ttl, const base::IpAddr& ip);     // ip must be IPv4
Record make_aaaa(std::string name, std::uint32_t ttl, const base::IpAddr& ip);  // IPv4 is mapped
CodecResult<Record> make_cname(std::string name, std::uint32_t ttl, std::string_view target);

// The address of an A or AAAA record with rdata of the right length.
std::optional<base::IpAddr> record_ip(const Record& record);
// The target of a CNAME (or NS, PTR, DNAME) record.
std::optional<std::string> record_target(const Record& record);

// --- EDNS(0) -------------------------------------------------------------

struct EdnsOption {
  std::uint16_t code = 0;
  Bytes data;

  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

struct Edns {
  std::uint16_t udp_size = 512;
  std::uint8_t extended_rcode = 0;  // upper 8 bits of the 12-bit rcode
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t z = 0;  // the 15 flag bits after DO
  std::vector<EdnsOption> options{};

  friend bool operator==(const Edns&, const Edns&) = default;
};

// The first OPT record of the additional section, its options split; none
// when the message has no OPT or its options do not parse.
std::optional<Edns> find_edns(const Message& message);
// Replaces every OPT record with one built from `edns` (appended last).
void set_edns(Message& message, const Edns& edns);
void remove_edns(Message& message);

struct ClientSubnet {
  base::IpAddr address;  // IPv4 for family 1, IPv6 for family 2
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;

  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

// The option's data: family, prefixes, and the address cut to the bytes
// the source prefix covers, host bits cleared.
EdnsOption encode_client_subnet(const ClientSubnet& subnet);
std::optional<ClientSubnet> decode_client_subnet(const EdnsOption& option);

// --- answers built from a query ------------------------------------------

// A response to `query`: its ID, opcode, RD, CD and question; QR set, the
// given rcode, nothing else copied (no records, no EDNS options).
Message make_reply(const Message& query, std::uint8_t rcode);

}  // namespace vexa::dns
