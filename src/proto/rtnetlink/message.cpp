/*
 * Encodes and decodes rtnetlink messages in either byte order, and judges the replies to a
 * request. Outgoing, an encode_*_body function lays out the fixed fields and attributes, and
 * encode_message puts the header in front. Incoming, parse_datagram walks the messages of one
 * datagram and picks a body decoder by type from a table; the route, rule and link decoders then
 * read their attributes through decode_attributes. The parsed messages go to ack_step for a plain
 * request or to DumpCollector for a dump, and both pick out replies by sequence number. The caller
 * must pass the same byte order throughout.
 */
#include "proto/rtnetlink/message.hpp"

#include <bit>
#include <string>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace vexa::proto::rtnetlink {
namespace {

namespace wire = base::wire;

std::uint16_t load16(base::ConstByteSpan b, ByteOrder order) {
  return order == ByteOrder::Little ? wire::load_le16(b) : wire::load_be16(b);
}
std::uint32_t load32(base::ConstByteSpan b, ByteOrder order) {
  return order == ByteOrder::Little ? wire::load_le32(b) : wire::load_be32(b);
}
void store16(base::ByteSpan b, std::uint16_t v, ByteOrder order) {
  if (order == ByteOrder::Little) {
    wire::store_le16(b, v);
  } else {
    wire::store_be16(b, v);
  }
}
void store32(base::ByteSpan b, std::uint32_t v, ByteOrder order) {
  if (order == ByteOrder::Little) {
    wire::store_le32(b, v);
  } else {
    wire::store_be32(b, v);
  }
}

// Rounds up to the next multiple of 4: 9 becomes 12, and 12 stays 12.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v, ByteOrder order) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store32(base::ByteSpan(out).subspan(at, 4), v, order);
}

DecodeError short_body(std::string_view what, std::size_t have, std::size_t need) {
  return DecodeError{(std::string() + std::string(what) + " body of " + std::to_string(have) + " bytes, " +
                      std::to_string(need) + " needed")};
}

// A fixed header of `size` bytes read by `fill`, then the attributes.
template <class BodyT, class Fill>
std::expected<BodyT, DecodeError> decode_fixed(base::ConstByteSpan b, std::size_t size, std::string_view what,
                                               ByteOrder order, Fill fill) {
  // Checked before fill runs, because fill indexes the bytes directly; size must therefore cover
  // every offset that fill reads.
  if (b.size() < size) return std::unexpected(short_body(what, b.size(), size));
  BodyT out;
  // fill assigns the whole body, attrs included, so the attributes have to be stored after it.
  fill(out);
  auto attrs = decode_attributes(b.subspan(size), order);
  if (!attrs) return std::unexpected(std::move(attrs.error()));
  out.attrs = std::move(*attrs);
  return out;
}

std::expected<RouteBody, DecodeError> decode_route(base::ConstByteSpan b, ByteOrder order) {
  return decode_fixed<RouteBody>(b, kRouteBodySize, "route", order, [&](RouteBody& r) {
    r = RouteBody{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], load32(b.subspan(8), order), {}};
  });
}

std::expected<RuleBody, DecodeError> decode_rule(base::ConstByteSpan b, ByteOrder order) {
  return decode_fixed<RuleBody>(b, kRuleBodySize, "rule", order, [&](RuleBody& r) {
    r = RuleBody{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], load32(b.subspan(8), order), {}};
  });
}

// Byte 1 is padding and is not read; the index is signed, so its 32 bits are reinterpreted.
std::expected<LinkBody, DecodeError> decode_link(base::ConstByteSpan b, ByteOrder order) {
  return decode_fixed<LinkBody>(b, kLinkBodySize, "link", order, [&](LinkBody& l) {
    l = LinkBody{b[0],
                 load16(b.subspan(2), order),
                 static_cast<std::int32_t>(load32(b.subspan(4), order)),
                 load32(b.subspan(8), order),
                 load32(b.subspan(12), order),
                 {}};
  });
}

}  // namespace

ByteOrder native_order() { return std::endian::native == std::endian::little ? ByteOrder::Little : ByteOrder::Big; }

// The first match wins when a type is repeated. The pointer refers into attrs and is valid only
// while that list is left unchanged.
const Attribute* find_attribute(const Attributes& attrs, std::uint16_t type) {
  for (const auto& a : attrs) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// A value that is not exactly 4 bytes long is reported like an absent attribute.
std::optional<std::uint32_t> attribute_u32(const Attributes& attrs, std::uint16_t type, ByteOrder order) {
  const Attribute* a = find_attribute(attrs, type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return load32(a->value, order);
}

std::optional<std::string> attribute_text(const Attributes& attrs, std::uint16_t type) {
  const Attribute* a = find_attribute(attrs, type);
  if (a == nullptr) return std::nullopt;
  std::string text(a->value.begin(), a->value.end());
  // Cuts at the first NUL, so text reads the same with or without a terminator.
  if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  return text;
}

std::string DecodeError::debug() const { return "DecodeError { msg: " + base::debug_quote(msg) + " }"; }

// The length field counts the 4-byte header and the value but not the padding: "eth0" with its NUL
// is 5 bytes, so the length is 9 and the attribute takes up 12. The value may be at most 65531
// bytes to fit that field. It must not point into out, which can reallocate before the value is
// copied.
void append_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, base::ConstByteSpan value, ByteOrder order) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store16(base::ByteSpan(out).subspan(at, 2), static_cast<std::uint16_t>(4 + value.size()), order);
  store16(base::ByteSpan(out).subspan(at + 2, 2), type, order);
  out.insert(out.end(), value.begin(), value.end());
  // Padding is measured from at, so the next attribute is aligned only if out was a multiple of 4
  // long on entry; the fixed bodies are 12 or 16 bytes and keep this true.
  out.resize(at + align4(4 + value.size()), 0);
}

void append_attribute_u32(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t value, ByteOrder order) {
  std::uint8_t b[4];
  store32(b, value, order);
  append_attribute(out, type, b, order);
}

void append_attribute_u8(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint8_t value, ByteOrder order) {
  const std::uint8_t b[1] = {value};
  append_attribute(out, type, b, order);
}

// Adds the terminating NUL, which counts towards the attribute's length.
void append_attribute_text(std::vector<std::uint8_t>& out, std::uint16_t type, std::string_view text, ByteOrder order) {
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  append_attribute(out, type, value, order);
}

namespace {

void append_attributes(std::vector<std::uint8_t>& out, const Attributes& attrs, ByteOrder order) {
  for (const auto& a : attrs) append_attribute(out, a.type, a.value, order);
}

}  // namespace

// Eight single bytes and the 32-bit flags make the 12-byte fixed part, in the order decode_route
// reads it.
std::vector<std::uint8_t> encode_route_body(const RouteBody& body, ByteOrder order) {
  std::vector<std::uint8_t> out = {body.family, body.dst_len,  body.src_len, body.tos,
                                   body.table,  body.protocol, body.scope,   body.type};
  put_u32(out, body.flags, order);
  append_attributes(out, body.attrs, order);
  return out;
}

std::vector<std::uint8_t> encode_rule_body(const RuleBody& body, ByteOrder order) {
  std::vector<std::uint8_t> out = {body.family, body.dst_len, body.src_len, body.tos,
                                   body.table,  body.res1,    body.res2,    body.action};
  put_u32(out, body.flags, order);
  append_attributes(out, body.attrs, order);
  return out;
}

std::vector<std::uint8_t> encode_link_body(const LinkBody& body, ByteOrder order) {
  // Reserves four bytes: family, one padding byte and two for the type, which is stored over them
  // next because it depends on the byte order.
  std::vector<std::uint8_t> out = {body.family, 0, 0, 0};
  store16(base::ByteSpan(out).subspan(2, 2), body.type, order);
  put_u32(out, static_cast<std::uint32_t>(body.index), order);
  put_u32(out, body.flags, order);
  put_u32(out, body.change, order);
  append_attributes(out, body.attrs, order);
  return out;
}

std::vector<std::uint8_t> encode_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                         base::ConstByteSpan body, ByteOrder order) {
  std::vector<std::uint8_t> out(kHeaderSize, 0);
  base::ByteSpan h(out);
  // The total includes the header itself, so a 12-byte body behind the 16-byte header gives 28.
  store32(h.subspan(0, 4), static_cast<std::uint32_t>(kHeaderSize + body.size()), order);
  store16(h.subspan(4, 2), type, order);
  store16(h.subspan(6, 2), flags, order);
  store32(h.subspan(8, 4), seq, order);
  // The port id is left 0 in requests.
  store32(h.subspan(12, 4), 0, order);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads 16 bytes without checking, so callers test the size first.
Header decode_header(base::ConstByteSpan b, ByteOrder order) {
  return Header{load32(b.subspan(0), order), load16(b.subspan(4), order), load16(b.subspan(6), order),
                load32(b.subspan(8), order), load32(b.subspan(12), order)};
}

// Copies the attributes out of area, so the result does not depend on the buffer. An empty area
// gives an empty list, and a single malformed attribute fails the whole call.
std::expected<Attributes, DecodeError> decode_attributes(base::ConstByteSpan area, ByteOrder order) {
  Attributes attrs;
  std::size_t offset = 0;
  while (offset < area.size()) {
    const std::size_t left = area.size() - offset;
    if (left < 4)
      return std::unexpected(DecodeError{
          (std::string() + std::to_string(left) + " stray bytes after attribute at " + std::to_string(offset))});
    const std::uint16_t len = load16(area.subspan(offset), order);
    const std::uint16_t type = load16(area.subspan(offset + 2), order);
    // A length below 4 could not cover the attribute's own header; refusing it also guarantees
    // that offset moves forward on each pass.
    if (len < 4)
      return std::unexpected(DecodeError{("attribute " + std::to_string(type) + " at " + std::to_string(offset) +
                                          " declares length " + std::to_string(len))});
    if (len > left) {
      return std::unexpected(
          DecodeError{("attribute " + std::to_string(type) + " at " + std::to_string(offset) + " declares length " +
                       std::to_string(len) + ", " + std::to_string(left) + " bytes left")});
    }
    const auto value = area.subspan(offset + 4, len - 4u);
    // NLA_F_NESTED and NLA_F_NET_BYTEORDER ride in the top bits of the type.
    attrs.push_back(Attribute{static_cast<std::uint16_t>(type & 0x3fff), {value.begin(), value.end()}});
    // The last attribute may come without its padding: with length 9 and 9 bytes left, the step is
    // 9 rather than 12, and the loop ends exactly at the end.
    offset += std::min(align4(len), left);
  }
  return attrs;
}

namespace {

using BodyDecoder = std::expected<Body, DecodeError> (*)(base::ConstByteSpan, ByteOrder);

std::expected<Body, DecodeError> decode_noop(base::ConstByteSpan, ByteOrder) { return NoopBody{}; }
std::expected<Body, DecodeError> decode_done(base::ConstByteSpan, ByteOrder) { return DoneBody{}; }
std::expected<Body, DecodeError> decode_overrun(base::ConstByteSpan, ByteOrder) { return OverrunBody{}; }

// A code of 0 is an acknowledgement, and a refusal carries a nonzero code. The header of the
// request follows only if at least 20 bytes are there; without it the code alone is still a valid
// result.
std::expected<Body, DecodeError> decode_error(base::ConstByteSpan body, ByteOrder order) {
  if (body.size() < 4) return std::unexpected(short_body("error", body.size(), 4));
  ErrorBody e;
  e.code = static_cast<std::int32_t>(load32(body, order));
  if (body.size() >= 4 + kHeaderSize) e.request = decode_header(body.subspan(4), order);
  return e;
}

// Adapts a decoder with its own body type to the common BodyDecoder signature, so that all of them
// fit in one table of plain function pointers.
template <auto Decode>
std::expected<Body, DecodeError> as_body(base::ConstByteSpan body, ByteOrder order) {
  auto decoded = Decode(body, order);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Body(std::move(*decoded));
}

struct BodyKind {
  std::uint16_t type;
  BodyDecoder decode;
};

// The types this codec reads; any other is kept by its type alone.
constexpr BodyKind kBodyKinds[] = {
    {kNlmsgNoop, decode_noop},
    {kNlmsgError, decode_error},
    {kNlmsgDone, decode_done},
    {kNlmsgOverrun, decode_overrun},
    {kRtmNewLink, as_body<decode_link>},
    {kRtmDelLink, as_body<decode_link>},
    {kRtmNewRoute, as_body<decode_route>},
    {kRtmDelRoute, as_body<decode_route>},
    {kRtmNewRule, as_body<decode_rule>},
    {kRtmDelRule, as_body<decode_rule>},
};

}  // namespace

// An unlisted type is not an error: it yields OtherBody and its bytes are not examined, so an
// unfamiliar message does not spoil the rest of the datagram.
std::expected<Body, DecodeError> decode_body(std::uint16_t type, base::ConstByteSpan body, ByteOrder order) {
  for (const BodyKind& kind : kBodyKinds) {
    if (kind.type == type) return kind.decode(body, order);
  }
  return OtherBody{};
}

// All or nothing: any bad message returns an error and drops those already parsed. An empty
// datagram gives an empty list.
std::expected<std::vector<Message>, WalkError> parse_datagram(base::ConstByteSpan datagram, ByteOrder order) {
  std::vector<Message> out;
  const std::size_t n = datagram.size();
  std::size_t offset = 0;
  while (offset < n) {
    const std::size_t remaining = n - offset;
    if (remaining < kHeaderSize) {
      return std::unexpected(WalkError{("vexa-tun-route: rtnetlink 消息头截断：偏移 " + std::to_string(offset) +
                                        " 后仅剩 " + std::to_string(remaining) + " 字节")});
    }
    const Header h = decode_header(datagram.subspan(offset), order);
    // Without this check the body length h.len - kHeaderSize below would wrap around, and a length
    // of 0 would keep the walk in place.
    if (h.len < kHeaderSize) {
      return std::unexpected(WalkError{("vexa-tun-route: rtnetlink 消息头长度 " + std::to_string(h.len) + " 不足 " +
                                        std::to_string(kHeaderSize) + " 字节（损坏）")});
    }
    if (h.len > remaining) {
      return std::unexpected(WalkError{("vexa-tun-route: rtnetlink 消息声明长度 " + std::to_string(h.len) +
                                        " 超出剩余字节 " + std::to_string(remaining) + "（恶意/损坏头，拒绝推进）")});
    }
    auto body = decode_body(h.type, datagram.subspan(offset + kHeaderSize, h.len - kHeaderSize), order);
    if (!body) return std::unexpected(WalkError{"vexa-tun-route: 损坏的 rtnetlink 应答: " + body.error().debug()});
    const std::size_t aligned = align4(h.len);
    // Missing padding is accepted only on the final message. A length of 17 with 17 bytes left
    // passes, while 17 with 18 left fails, since the next message would have to start at 20.
    if (aligned > remaining && h.len != remaining) {
      return std::unexpected(WalkError{("vexa-tun-route: rtnetlink 消息对齐长度 " + std::to_string(aligned) +
                                        " 超出剩余字节 " + std::to_string(remaining))});
    }
    // Moved in place: a temporary Message makes g++ 12 warn about the
    // variant's inactive members.
    Message& m = out.emplace_back();
    m.header = h;
    m.body = std::move(*body);
    offset += std::min(aligned, remaining);
  }
  return out;
}

// Looks for the first message with this seq that settles the request: an error body, with code 0
// meaning acknowledged, or an overrun. Other bodies are passed over, and if nothing settles it the
// default outcome is returned.
AckOutcome ack_step(const std::vector<Message>& messages, std::uint32_t seq) {
  for (const auto& m : messages) {
    if (m.header.seq != seq) continue;
    if (const auto* e = std::get_if<ErrorBody>(&m.body)) {
      if (e->code == 0) return {AckOutcome::Kind::Acked, 0};
      return {AckOutcome::Kind::Refused, e->code};
    }
    if (std::holds_alternative<OverrunBody>(m.body)) return {AckOutcome::Kind::Overrun, 0};
  }
  return {};
}

DumpCollector::State DumpCollector::feed(std::vector<Message> messages) {
  // A finished state is final: later batches are ignored, and so are messages behind the deciding
  // one in the same batch.
  if (state_ != State::Collecting) return state_;
  for (auto& m : messages) {
    if (m.header.seq != seq_) continue;
    if (std::holds_alternative<DoneBody>(m.body)) {
      state_ = State::Done;
      return state_;
    }
    if (const auto* e = std::get_if<ErrorBody>(&m.body)) {
      // An acknowledgement does not end a dump; only the done message completes it.
      if (e->code == 0) continue;
      code_ = e->code;
      state_ = State::Refused;
      // Replies gathered so far, from earlier batches too, are dropped, so a partial dump is not
      // left behind as a result.
      replies_.clear();
      return state_;
    }
    if (std::holds_alternative<OverrunBody>(m.body)) {
      state_ = State::Overrun;
      replies_.clear();
      return state_;
    }
    if (std::holds_alternative<NoopBody>(m.body)) continue;
    // Any other body with the right seq is kept, including types without a decoder, and replies
    // add up over successive calls until the dump ends.
    replies_.push_back(std::move(m));
  }
  return state_;
}

}  // namespace vexa::proto::rtnetlink
