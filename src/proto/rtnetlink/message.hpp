// rtnetlink messages as bytes: the netlink header, attributes, the route,
// rule and link bodies the route code sends and reads back, and the walk
// over one received datagram.
//
// Netlink integers travel in the byte order of the host that talks to the
// kernel; the codec is told that order instead of assuming it, so the same
// bytes decode alike on every build machine. Addresses inside attributes
// are network order and are copied as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::proto::rtnetlink {

enum class ByteOrder : std::uint8_t { Little, Big };

// The order of the machine this code runs on: what the kernel speaks.
ByteOrder native_order();

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRouteBodySize = 12;  // rtmsg
inline constexpr std::size_t kRuleBodySize = 12;   // fib_rule_hdr
inline constexpr std::size_t kLinkBodySize = 16;   // ifinfomsg

// Message types.
inline constexpr std::uint16_t kNlmsgNoop = 1;
inline constexpr std::uint16_t kNlmsgError = 2;
inline constexpr std::uint16_t kNlmsgDone = 3;
inline constexpr std::uint16_t kNlmsgOverrun = 4;
inline constexpr std::uint16_t kRtmNewLink = 16;
inline constexpr std::uint16_t kRtmDelLink = 17;
inline constexpr std::uint16_t kRtmGetLink = 18;
inline constexpr std::uint16_t kRtmNewRoute = 24;
inline constexpr std::uint16_t kRtmDelRoute = 25;
inline constexpr std::uint16_t kRtmGetRoute = 26;
inline constexpr std::uint16_t kRtmNewRule = 32;
inline constexpr std::uint16_t kRtmDelRule = 33;
inline constexpr std::uint16_t kRtmGetRule = 34;

// Header flags.
inline constexpr std::uint16_t kFlagRequest = 0x1;
inline constexpr std::uint16_t kFlagAck = 0x4;
inline constexpr std::uint16_t kFlagRoot = 0x100;
inline constexpr std::uint16_t kFlagMatch = 0x200;
inline constexpr std::uint16_t kFlagDump = kFlagRoot | kFlagMatch;
inline constexpr std::uint16_t kFlagExcl = 0x200;
inline constexpr std::uint16_t kFlagCreate = 0x400;

// Families and the route/rule constants the program uses.
inline constexpr std::uint8_t kAfUnspec = 0;
inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 10;
inline constexpr std::uint8_t kRtprotStatic = 4;
inline constexpr std::uint8_t kRtScopeUniverse = 0;
inline constexpr std::uint8_t kRtnUnicast = 1;
inline constexpr std::uint8_t kFrActToTbl = 1;
inline constexpr std::uint32_t kRtTableMain = 254;

// Route attributes.
inline constexpr std::uint16_t kRtaDst = 1;
inline constexpr std::uint16_t kRtaOif = 4;
inline constexpr std::uint16_t kRtaGateway = 5;
inline constexpr std::uint16_t kRtaPriority = 6;
inline constexpr std::uint16_t kRtaTable = 15;
// Rule attributes.
inline constexpr std::uint16_t kFraIifname = 3;
inline constexpr std::uint16_t kFraPriority = 6;
inline constexpr std::uint16_t kFraTable = 15;
inline constexpr std::uint16_t kFraProtocol = 21;
// Link attributes.
inline constexpr std::uint16_t kIflaIfname = 3;

struct Header {
  std::uint32_t len = 0;
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using Attributes = std::vector<Attribute>;

// The first attribute of the type, or none.
const Attribute* find_attribute(const Attributes& attrs, std::uint16_t type);
// A u32 attribute's value (exactly four bytes), or none.
std::optional<std::uint32_t> attribute_u32(const Attributes& attrs, std::uint16_t type, ByteOrder order);
// A text attribute's value up to its first zero byte, or none.
std::optional<std::string> attribute_text(const Attributes& attrs, std::uint16_t type);

struct RouteBody {  // rtmsg
  std::uint8_t family = 0;
  std::uint8_t dst_len = 0;
  std::uint8_t src_len = 0;
  std::uint8_t tos = 0;
  std::uint8_t table = 0;
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  Attributes attrs;
  friend bool operator==(const RouteBody&, const RouteBody&) = default;
};

struct RuleBody {  // fib_rule_hdr
  std::uint8_t family = 0;
  std::uint8_t dst_len = 0;
  std::uint8_t src_len = 0;
  std::uint8_t tos = 0;
  std::uint8_t table = 0;
  std::uint8_t res1 = 0;
  std::uint8_t res2 = 0;
  std::uint8_t action = 0;
  std::uint32_t flags = 0;
  Attributes attrs;
  friend bool operator==(const RuleBody&, const RuleBody&) = default;
};

struct LinkBody {  // ifinfomsg
  std::uint8_t family = 0;
  std::uint16_t type = 0;
  std::int32_t index = 0;
  std::uint32_t flags = 0;
  std::uint32_t change = 0;
  Attributes attrs;
  friend bool operator==(const LinkBody&, const LinkBody&) = default;
};

struct NoopBody {
  friend bool operator==(const NoopBody&, const NoopBody&) = default;
};
// NLMSG_ERROR: 0 acknowledges, a negative errno refuses; the header of the
// request it answers follows when the kernel sent it.
struct ErrorBody {
  std::int32_t code = 0;
  std::optional<Header> request;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
struct DoneBody {
  friend bool operator==(const DoneBody&, const DoneBody&) = default;
};
struct OverrunBody {
  friend bool operator==(const OverrunBody&, const OverrunBody&) = default;
};
// A type this codec does not read (link and address notifications of other
// kinds): kept by type only.
struct OtherBody {
  friend bool operator==(const OtherBody&, const OtherBody&) = default;
};

using Body = std::variant<NoopBody, ErrorBody, DoneBody, OverrunBody, RouteBody, RuleBody, LinkBody, OtherBody>;

struct Message {
  Header header;
  Body body;
  friend bool operator==(const Message&, const Message&) = default;
};

// The codec's description of a body it cannot read. Its debug form,
// `DecodeError { msg: "..." }`, is what reaches the callers.
struct DecodeError {
  std::string msg;
  std::string debug() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A walk failure, with the text the route code reports.
struct WalkError {
  std::string text;
  friend bool operator==(const WalkError&, const WalkError&) = default;
};

// --- encoding -------------------------------------------------------------

// Appends one attribute (length, type, value, zero padding to 4).
void append_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, base::ConstByteSpan value, ByteOrder order);
void append_attribute_u32(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t value, ByteOrder order);
void append_attribute_u8(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint8_t value, ByteOrder order);
// A text with its terminating zero, as the kernel's name attributes carry it.
void append_attribute_text(std::vector<std::uint8_t>& out, std::uint16_t type, std::string_view text, ByteOrder order);

// The bodies with their attributes, in the order given.
std::vector<std::uint8_t> encode_route_body(const RouteBody& body, ByteOrder order);
std::vector<std::uint8_t> encode_rule_body(const RuleBody& body, ByteOrder order);
std::vector<std::uint8_t> encode_link_body(const LinkBody& body, ByteOrder order);

// One whole message: header (length 16 + body) and body, not padded further.
std::vector<std::uint8_t> encode_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                         base::ConstByteSpan body, ByteOrder order);

// --- decoding -------------------------------------------------------------

// The header at the front of `bytes` (at least 16 bytes).
Header decode_header(base::ConstByteSpan bytes, ByteOrder order);

// The body of one message of the given type (the bytes after its header,
// exactly nlmsg_len - 16 of them).
std::expected<Body, DecodeError> decode_body(std::uint16_t type, base::ConstByteSpan body, ByteOrder order);

// Every attribute of an attribute area; a length below 4 or past the area
// is refused; the last attribute may lack its padding.
std::expected<Attributes, DecodeError> decode_attributes(base::ConstByteSpan area, ByteOrder order);

// The messages of one datagram, in order. Every length is checked before
// the walk moves by it; a refusal discards the whole datagram.
std::expected<std::vector<Message>, WalkError> parse_datagram(base::ConstByteSpan datagram, ByteOrder order);

// --- exchanges ------------------------------------------------------------

// What one datagram decided for a request waiting on its acknowledgement.
struct AckOutcome {
  enum class Kind : std::uint8_t { Pending, Acked, Refused, Overrun };
  Kind kind = Kind::Pending;
  std::int32_t code = 0;  // Refused: the kernel's (negative) code
  friend bool operator==(const AckOutcome&, const AckOutcome&) = default;
};
// Walks the messages of one datagram for the reply to `seq`: the first
// deciding message of that sequence number wins, others are dropped.
AckOutcome ack_step(const std::vector<Message>& messages, std::uint32_t seq);

// Collects the replies of a dump across datagrams.
class DumpCollector {
 public:
  enum class State : std::uint8_t { Collecting, Done, Refused, Overrun };
  explicit DumpCollector(std::uint32_t seq) : seq_(seq) {}
  // Takes one datagram's messages; the state says whether to receive more.
  State feed(std::vector<Message> messages);
  State state() const { return state_; }
  std::int32_t code() const { return code_; }
  // The route-family replies so far, in arrival order (emptied on refusal
  // or overrun).
  std::vector<Message>& replies() { return replies_; }

 private:
  std::uint32_t seq_;
  State state_ = State::Collecting;
  std::int32_t code_ = 0;
  std::vector<Message> replies_;
};

}  // namespace vexa::proto::rtnetlink
