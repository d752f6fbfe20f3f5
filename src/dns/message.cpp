/*
 * Turns DNS messages from wire bytes into Message values and back, and builds or reads the
 * records, EDNS data and replies that go in them. Decoding walks from the header through the
 * questions and the three record sections; each step returns the offset where the next begins, or
 * an error that ends the decoding. Names become escaped text with a final dot, and names inside
 * the rdata of the listed types are expanded, so those records no longer depend on their message.
 * Encoding turns name text back into wire form, with one compression table shared by the question
 * and owner names.
 */
#include "dns/message.hpp"
#include "dns/name_text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace vexa::dns {
namespace {

constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxMessage = 65535;
// Each pointer must land before the start of the stretch of labels it ends,
// so the targets of one name strictly decrease and no chain can loop; the
// bound only caps the work a hostile name can cause (a name has at most
// 127 labels).
constexpr int kMaxPointerHops = 127;
// Compression targets must fit the 14 offset bits of a pointer.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

std::unexpected<CodecError> error(CodecErrorKind kind, std::size_t offset = 0) {
  return std::unexpected(CodecError(kind, offset));
}

bool needs_escape(std::uint8_t c) { return c < 0x21 || c > 0x7E || c == '.' || c == '\\'; }

// A dot inside a label becomes "\." and a byte outside 0x21 to 0x7E three decimal digits: 7 gives
// "\007", a space "\032". name_to_wire() undoes both, so such a label keeps its boundaries in
// text.
void append_label_text(std::string& out, ConstBytes label) {
  for (const std::uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (needs_escape(c)) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Reads the (possibly compressed) name at `pos`. `wire_out`, when given,
// receives its uncompressed wire form; `text_out` its presentation text.
// Returns the offset just past the name's bytes at `pos`.
CodecResult<std::size_t> read_name(ConstBytes w, std::size_t pos, std::string* text_out, Bytes* wire_out) {
  std::size_t at = pos;
  std::size_t segment_start = pos;
  std::size_t end_of_name = 0;  // set at the first pointer
  bool jumped = false;
  int hops = 0;
  std::size_t wire_len = 1;  // the final zero byte
  std::string text;
  for (;;) {
    if (at >= w.size()) return error(CodecErrorKind::Truncated, at);
    const std::uint8_t len = w[at];
    if (len == 0) {
      if (!jumped) end_of_name = at + 1;
      break;
    }
    const std::uint8_t kind = len & 0xC0;
    if (kind == 0xC0) {
      if (at + 1 >= w.size()) return error(CodecErrorKind::Truncated, at);
      const std::size_t target = base::wire::load_be16(w.subspan(at)) & kMaxPointerTarget;
      // Offsets must fall with each jump. From a name at 40 a pointer may lead to 20; one met
      // after that must go below 20, so even a pointer back to 20 itself fails.
      if (target >= segment_start) return error(CodecErrorKind::BadPointer, at);
      if (++hops > kMaxPointerHops) return error(CodecErrorKind::TooManyPointers, at);
      // The caller goes on after the first pointer's two bytes, wherever the later jumps lead.
      if (!jumped) end_of_name = at + 2;
      jumped = true;
      at = target;
      segment_start = target;
      continue;
    }
    if (kind != 0) return error(CodecErrorKind::BadLabel, at);
    if (at + 1 + len > w.size()) return error(CodecErrorKind::Truncated, at);
    // Counts the labels of the expanded name, those reached through pointers included, so a short
    // run of bytes cannot unfold beyond 255.
    wire_len += 1 + static_cast<std::size_t>(len);
    if (wire_len > kMaxNameWire) return error(CodecErrorKind::NameTooLong, at);
    const ConstBytes label = w.subspan(at + 1, len);
    if (text_out != nullptr) {
      append_label_text(text, label);
      text.push_back('.');
    }
    if (wire_out != nullptr) {
      wire_out->push_back(len);
      wire_out->insert(wire_out->end(), label.begin(), label.end());
    }
    at += 1 + static_cast<std::size_t>(len);
  }
  if (wire_out != nullptr) wire_out->push_back(0);
  // The text is handed over only on success, while wire_out has been filled label by label and may
  // hold a partial name after an error.
  if (text_out != nullptr) *text_out = text.empty() ? std::string(".") : std::move(text);
  return end_of_name;
}

// The shape of the rdata of the types whose rdata may hold compressed names.
enum class Field : std::uint8_t { Name, Fixed2, Fixed4, Fixed6, Fixed20, CharString };

// An empty shape means the rdata is copied as it stands, as for A or TXT. The types listed here
// get their names expanded, since a pointer copied out of the message would lose what it refers
// to.
std::span<const Field> rdata_shape(std::uint16_t type) {
  static constexpr std::array<Field, 1> name1{Field::Name};
  static constexpr std::array<Field, 2> name2{Field::Name, Field::Name};
  static constexpr std::array<Field, 3> soa{Field::Name, Field::Name, Field::Fixed20};
  static constexpr std::array<Field, 2> pref_name{Field::Fixed2, Field::Name};
  static constexpr std::array<Field, 3> px{Field::Fixed2, Field::Name, Field::Name};
  static constexpr std::array<Field, 2> srv{Field::Fixed6, Field::Name};
  static constexpr std::array<Field, 5> naptr{Field::Fixed4, Field::CharString, Field::CharString, Field::CharString,
                                              Field::Name};
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 39:  // NS MD MF CNAME MB MG MR PTR DNAME
      return name1;
    case 6:  // SOA
      return soa;
    case 14:
    case 17:  // MINFO RP
      return name2;
    case 15:
    case 18:
    case 21:  // MX AFSDB RT
      return pref_name;
    case 26:  // PX
      return px;
    case 33:  // SRV
      return srv;
    case 35:  // NAPTR
      return naptr;
    default: return {};
  }
}

// The caller must have checked that start + len lies within the message. The result can be longer
// than len: MX rdata of two preference bytes and a pointer to a.test. takes 4 bytes on the wire
// and comes out as 10, the name alone being 8.
CodecResult<Bytes> read_rdata(ConstBytes w, std::size_t start, std::size_t len, std::uint16_t type) {
  const std::size_t end = start + len;
  const auto shape = rdata_shape(type);
  if (shape.empty())
    return Bytes(w.begin() + static_cast<std::ptrdiff_t>(start), w.begin() + static_cast<std::ptrdiff_t>(end));
  Bytes out;
  std::size_t at = start;
  // Names may point anywhere before them in the message, but their own
  // bytes must stay inside the rdata.
  const ConstBytes bounded = w.first(end);
  for (const Field f : shape) {
    std::size_t fixed = 0;
    switch (f) {
      case Field::Name: {
        auto next = read_name(bounded, at, nullptr, &out);
        // The view ends with the rdata, so Truncated here means that the name ran past its record,
        // not past the message.
        if (!next)
          return error(
              next.error().kind() == CodecErrorKind::Truncated ? CodecErrorKind::BadRdata : next.error().kind(),
              next.error().offset());
        at = *next;
        continue;
      }
      case Field::CharString:
        if (at >= end) return error(CodecErrorKind::BadRdata, at);
        fixed = 1 + static_cast<std::size_t>(w[at]);
        break;
      case Field::Fixed2: fixed = 2; break;
      case Field::Fixed4: fixed = 4; break;
      case Field::Fixed6: fixed = 6; break;
      case Field::Fixed20: fixed = 20; break;
    }
    // The subtraction cannot wrap: names are read in a view that stops at end, and fixed parts are
    // checked here before the offset moves.
    if (end - at < fixed) return error(CodecErrorKind::BadRdata, at);
    out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(at),
               w.begin() + static_cast<std::ptrdiff_t>(at + fixed));
    at += fixed;
  }
  if (at != end) return error(CodecErrorKind::BadRdata, at);
  return out;
}

std::unexpected<CodecError> truncated(const base::WireError& e) { return error(CodecErrorKind::Truncated, e.offset); }

CodecResult<std::size_t> read_question(ConstBytes w, std::size_t at, Question& q) {
  auto next = read_name(w, at, &q.name, nullptr);
  if (!next) return std::unexpected(next.error());
  base::WireReader in(w, *next);
  auto fixed = in.take(4);
  if (!fixed) return truncated(fixed.error());
  base::WireReader f(*fixed);
  // take(4) has already proved that the four bytes are there, so these reads need no check.
  q.qtype = *f.be16();
  q.qclass = *f.be16();
  return in.pos();
}

CodecResult<std::size_t> read_record(ConstBytes w, std::size_t at, Record& r) {
  auto next = read_name(w, at, &r.name, nullptr);
  if (!next) return std::unexpected(next.error());
  base::WireReader in(w, *next);
  // The fixed fields are all there or the record is cut at their start.
  auto fixed = in.take(10);
  if (!fixed) return truncated(fixed.error());
  base::WireReader f(*fixed);
  r.type = *f.be16();
  r.rclass = *f.be16();
  r.ttl = *f.be32();
  const std::size_t len = *f.be16();
  const std::size_t start = in.pos();
  if (auto body = in.skip(len); !body) return truncated(body.error());
  auto rdata = read_rdata(w, start, len, r.type);
  if (!rdata) return std::unexpected(rdata.error());
  r.rdata = std::move(*rdata);
  return in.pos();
}

// Needs at least four bytes; both callers check for a whole header first. For the flag bytes 0x81
// 0x83, QR, RD and RA are set, the opcode is 0 and the rcode is 3.
Header header_from(ConstBytes w) {
  Header h;
  h.id = base::wire::load_be16(w);
  const std::uint8_t b2 = w[2];
  const std::uint8_t b3 = w[3];
  h.qr = (b2 & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((b2 >> 3) & 0x0F);
  h.aa = (b2 & 0x04) != 0;
  h.tc = (b2 & 0x02) != 0;
  h.rd = (b2 & 0x01) != 0;
  h.ra = (b3 & 0x80) != 0;
  h.z = (b3 & 0x40) != 0;
  h.ad = (b3 & 0x20) != 0;
  h.cd = (b3 & 0x10) != 0;
  h.rcode = static_cast<std::uint8_t>(b3 & 0x0F);
  return h;
}

// The encoder's compression table: the wire form of every name suffix
// written so far at an offset a pointer can reach, hashed, so a message of
// thousands of names encodes in linear time.
class Compressor {
 public:
  // Writes `wire` (an uncompressed name) at the end of `out`, replacing its
  // longest already-written suffix with a pointer.
  void write(Bytes& out, ConstBytes wire) {
    std::size_t at = 0;
    while (wire[at] != 0) {
      const std::string_view suffix(reinterpret_cast<const char*>(wire.data()) + at, wire.size() - at);
      if (const auto it = offsets_.find(suffix); it != offsets_.end()) {
        base::WireWriter(out).be16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // Recorded before the label is written, while out.size() is still the offset of its length
      // byte. A suffix that starts beyond the reach of a pointer is written but not remembered.
      if (out.size() <= kMaxPointerTarget)
        offsets_.emplace(std::string(suffix), static_cast<std::uint16_t>(out.size()));
      const std::size_t len = wire[at];
      out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                 wire.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
      at += 1 + len;
    }
    out.push_back(0);
  }

 private:
  // Looked up by string_view without building a key.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Keys compare byte for byte, so names that differ in letter case do not share a suffix and each
  // keeps its own spelling.
  std::unordered_map<std::string, std::uint16_t, Hash, std::equal_to<>> offsets_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CodecError::message() const {
  const char* what = "";
  switch (kind_) {
    case CodecErrorKind::ShortHeader: what = "message shorter than its header"; break;
    case CodecErrorKind::Truncated: what = "message truncated"; break;
    case CodecErrorKind::BadLabel: what = "bad label type"; break;
    case CodecErrorKind::BadPointer: what = "bad compression pointer"; break;
    case CodecErrorKind::TooManyPointers: what = "too many compression pointers"; break;
    case CodecErrorKind::NameTooLong: what = "name too long"; break;
    case CodecErrorKind::BadName: what = "bad domain name"; break;
    case CodecErrorKind::BadRdata: what = "bad rdata"; break;
    case CodecErrorKind::TrailingBytes: what = "trailing bytes after message"; break;
    case CodecErrorKind::TooLarge: what = "message too large"; break;
  }
  return "dns: " + std::string(what) + " at offset " + std::to_string(offset_);
}

CodecResult<Header> decode_header(ConstBytes wire) {
  if (wire.size() < kHeaderLen) return error(CodecErrorKind::ShortHeader, wire.size());
  return header_from(wire);
}

CodecResult<Message> decode_message(ConstBytes w) {
  if (w.size() < kHeaderLen) return error(CodecErrorKind::ShortHeader, w.size());
  Message m;
  m.header = header_from(w);
  base::WireReader head(w, 4);
  // Braced initialisers run left to right, so the four reads take the counts in wire order; the
  // length check above guarantees that the bytes are there.
  const std::uint16_t counts[4] = {*head.be16(), *head.be16(), *head.be16(), *head.be16()};
  std::size_t at = kHeaderLen;
  // The vectors grow with what is really parsed, so a count larger than the data ends in an error
  // instead of a large allocation.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto next = read_question(w, at, q);
    if (!next) return std::unexpected(next.error());
    at = *next;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record r;
      auto next = read_record(w, at, r);
      if (!next) return std::unexpected(next.error());
      at = *next;
      sections[s]->push_back(std::move(r));
    }
  }
  if (at != w.size()) return error(CodecErrorKind::TrailingBytes, at);
  return m;
}

CodecResult<Bytes> encode_message(const Message& m) {
  const std::size_t counts[4] = {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()};
  for (const std::size_t c : counts) {
    if (c > 0xFFFF) return error(CodecErrorKind::TooLarge);
  }
  Bytes out;
  out.reserve(512);
  base::WireWriter put(out);
  const Header& h = m.header;
  put.be16(h.id);
  put.u8(static_cast<std::uint8_t>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.aa ? 0x04 : 0) |
                                   (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0)));
  // The header has room for four rcode bits; higher ones travel in the OPT record, where
  // set_edns() puts them.
  put.u8(static_cast<std::uint8_t>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) |
                                   (h.rcode & 0x0F)));
  for (const std::size_t c : counts) put.be16(static_cast<std::uint16_t>(c));
  Compressor names;
  for (const auto& q : m.questions) {
    auto wire = name_to_wire(q.name);
    if (!wire) return std::unexpected(wire.error());
    names.write(out, *wire);
    put.be16(q.qtype).be16(q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& r : *section) {
      auto wire = name_to_wire(r.name);
      if (!wire) return std::unexpected(wire.error());
      if (r.rdata.size() > 0xFFFF) return error(CodecErrorKind::TooLarge);
      names.write(out, *wire);
      // The rdata goes out as stored, with no compression inside it, so its length is known before
      // the first byte is written.
      put.be16(r.type).be16(r.rclass).be32(r.ttl).be16(static_cast<std::uint16_t>(r.rdata.size())).bytes(r.rdata);
      if (out.size() > kMaxMessage) return error(CodecErrorKind::TooLarge);
    }
  }
  if (out.size() > kMaxMessage) return error(CodecErrorKind::TooLarge);
  return out;
}

// "a.test" and "a.test." both give 01 61 04 74 65 73 74 00, and an empty text or "." gives the
// single root byte. Each label's length byte is written as zero first and patched by close_label
// when a dot or the end of the text is reached.
CodecResult<Bytes> name_to_wire(std::string_view name) {
  Bytes out;
  if (name.empty() || name == ".") {
    out.push_back(0);
    return out;
  }
  std::size_t label_start = 0;
  out.push_back(0);  // the length of the label being read, patched when it ends
  bool open = true;  // a label has been started and not yet closed
  const auto close_label = [&](std::size_t at) -> CodecResult<void> {
    const std::size_t len = out.size() - label_start - 1;
    // Refuses ".a" and "a..b", where a dot closes a label that has no content.
    if (len == 0) return error(CodecErrorKind::BadName, at);
    if (len > kMaxLabel) return error(CodecErrorKind::NameTooLong, at);
    out[label_start] = static_cast<std::uint8_t>(len);
    return {};
  };
  std::size_t i = 0;
  while (i < name.size()) {
    // The next label opens only when another character follows, so one trailing dot adds no empty
    // label.
    if (!open) {
      label_start = out.size();
      out.push_back(0);
      open = true;
    }
    const char c = name[i];
    if (c == '.') {
      if (auto r = close_label(i); !r) return std::unexpected(r.error());
      open = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<std::uint8_t>(c));
      ++i;
    } else if (i + 1 < name.size() && !is_digit(name[i + 1])) {
      out.push_back(static_cast<std::uint8_t>(name[i + 1]));
      i += 2;
    } else {
      // Fewer than three digits, or a backslash at the very end, fails. The size test comes first
      // and keeps the digit tests inside the text.
      if (name.size() - i < 4 || !is_digit(name[i + 1]) || !is_digit(name[i + 2]) || !is_digit(name[i + 3])) {
        return error(CodecErrorKind::BadName, i);
      }
      // "\046" gives 0 + 40 + 6 = 46, the code of a dot, which is stored as label content without
      // ending the label.
      const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v > 255) return error(CodecErrorKind::BadName, i);
      out.push_back(static_cast<std::uint8_t>(v));
      i += 4;
    }
    if (out.size() > kMaxNameWire) return error(CodecErrorKind::NameTooLong, i);
  }
  if (open) {
    if (auto r = close_label(name.size()); !r) return std::unexpected(r.error());
  }
  out.push_back(0);
  if (out.size() > kMaxNameWire) return error(CodecErrorKind::NameTooLong, name.size());
  return out;
}

// Steps over the name's bytes at this place alone. A pointer ends it after two bytes and its
// target is not looked at, so success does not mean that the name can be read.
CodecResult<std::size_t> skip_name(ConstBytes w, std::size_t at) {
  std::size_t wire_len = 1;
  for (;;) {
    if (at >= w.size()) return error(CodecErrorKind::Truncated, at);
    const std::uint8_t len = w[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= w.size()) return error(CodecErrorKind::Truncated, at);
      return at + 2;
    }
    if ((len & 0xC0) != 0) return error(CodecErrorKind::BadLabel, at);
    wire_len += 1 + static_cast<std::size_t>(len);
    if (wire_len > kMaxNameWire) return error(CodecErrorKind::NameTooLong, at);
    at += 1 + static_cast<std::size_t>(len);
  }
}

// The round trip through wire form gives a name one spelling: "a.test" becomes "a.test.",
// "\065.test" becomes "A.test." and an empty text becomes ".". Letter case is kept.
CodecResult<std::string> canonical_name(std::string_view name) {
  auto wire = name_to_wire(name);
  if (!wire) return std::unexpected(wire.error());
  std::string text;
  auto r = read_name(*wire, 0, &text, nullptr);
  if (!r) return std::unexpected(r.error());
  return text;
}

// Both sides lose a final dot that has no backslash before it, so "a.test." equals "A.TEST" and
// "." equals an empty text. Escapes are not resolved: "\065" and "A" differ, so differently
// escaped names need canonical_name() first.
bool names_equal(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.' && !(a.size() >= 2 && a[a.size() - 2] == '\\')) a.remove_suffix(1);
  if (!b.empty() && b.back() == '.' && !(b.size() >= 2 && b[b.size() - 2] == '\\')) b.remove_suffix(1);
  return base::ascii_iequals(a, b);
}

Record make_a(std::string name, std::uint32_t ttl, const base::IpAddr& ip) {
  const auto b = ip.unmap().v4_bytes();
  return Record{std::move(name), rr::kA, rr::kClassIN, ttl, Bytes(b.begin(), b.end())};
}

Record make_aaaa(std::string name, std::uint32_t ttl, const base::IpAddr& ip) {
  const base::IpAddr::V6Bytes b = ip.is_v6() ? ip.v6_bytes() : ip.to_v6_mapped().v6_bytes();
  return Record{std::move(name), rr::kAAAA, rr::kClassIN, ttl, Bytes(b.begin(), b.end())};
}

CodecResult<Record> make_cname(std::string name, std::uint32_t ttl, std::string_view target) {
  auto wire = name_to_wire(target);
  if (!wire) return std::unexpected(wire.error());
  return Record{std::move(name), rr::kCNAME, rr::kClassIN, ttl, std::move(*wire)};
}

std::optional<base::IpAddr> record_ip(const Record& r) {
  if (r.type == rr::kA && r.rdata.size() == 4) {
    return base::IpAddr::v4(r.rdata[0], r.rdata[1], r.rdata[2], r.rdata[3]);
  }
  if (r.type == rr::kAAAA && r.rdata.size() == 16) {
    base::IpAddr::V6Bytes b{};
    std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
    return base::IpAddr::v6(b);
  }
  return std::nullopt;
}

// When the name may be compressed, wire must be the whole message, since pointers count from its
// first byte.
CodecResult<std::size_t> read_name_text(ConstBytes wire, std::size_t at, std::string& text) {
  return read_name(wire, at, &text, nullptr);
}

// Works on the rdata alone, which the decoder has already expanded. A pointer left in it would
// fail, as no target lies before offset 0. Bytes after the name also give none.
std::optional<std::string> record_target(const Record& r) {
  if (r.type != rr::kCNAME && r.type != rr::kNS && r.type != rr::kPTR && r.type != rr::kDNAME) return std::nullopt;
  std::string text;
  auto end = read_name_text(r.rdata, 0, text);
  if (!end || *end != r.rdata.size()) return std::nullopt;
  return text;
}

// The first OPT record decides. Its class holds the UDP size and its TTL the rest: 0x01008000
// means extended rcode 1, version 0 and DNSSEC OK set. A malformed option list gives none, just as
// a missing record does.
std::optional<Edns> find_edns(const Message& m) {
  for (const auto& r : m.additional) {
    if (r.type != rr::kOPT) continue;
    Edns e;
    e.udp_size = r.rclass;
    e.extended_rcode = static_cast<std::uint8_t>(r.ttl >> 24);
    e.version = static_cast<std::uint8_t>((r.ttl >> 16) & 0xFF);
    e.dnssec_ok = (r.ttl & 0x8000) != 0;
    e.z = static_cast<std::uint16_t>(r.ttl & 0x7FFF);
    base::WireReader in(r.rdata);
    while (!in.at_end()) {
      auto code = in.be16();
      if (!code) return std::nullopt;
      auto data = in.be16_prefixed();
      if (!data) return std::nullopt;
      e.options.push_back({*code, Bytes(data->begin(), data->end())});
    }
    return e;
  }
  return std::nullopt;
}

void remove_edns(Message& m) {
  std::erase_if(m.additional, [](const Record& r) { return r.type == rr::kOPT; });
}

void set_edns(Message& m, const Edns& e) {
  // Keeps the message to a single OPT record, whatever it carried before.
  remove_edns(m);
  Record r;
  r.name = ".";
  r.type = rr::kOPT;
  r.rclass = e.udp_size;
  r.ttl = (static_cast<std::uint32_t>(e.extended_rcode) << 24) | (static_cast<std::uint32_t>(e.version) << 16) |
          (e.dnssec_ok ? 0x8000u : 0u) | (e.z & 0x7FFFu);
  base::WireWriter put(r.rdata);
  for (const auto& o : e.options) put.be16(o.code).be16(static_cast<std::uint16_t>(o.data.size())).bytes(o.data);
  m.additional.push_back(std::move(r));
}

EdnsOption encode_client_subnet(const ClientSubnet& s) {
  const bool v4 = s.address.is_v4();
  const unsigned max_prefix = v4 ? 32 : 128;
  const unsigned prefix = std::min<unsigned>(s.source_prefix, max_prefix);
  EdnsOption o;
  o.code = kEdnsClientSubnet;
  base::WireWriter(o.data).be16(v4 ? 1 : 2);
  o.data.push_back(static_cast<std::uint8_t>(prefix));
  o.data.push_back(s.scope_prefix);
  // A /20 needs (20 + 7) / 8 = 3 address bytes and a /0 none.
  const std::size_t n = (prefix + 7) / 8;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t byte = v4 ? s.address.v4_bytes()[i] : s.address.v6_bytes()[i];
    const unsigned bits_here = prefix - static_cast<unsigned>(i) * 8;
    if (bits_here < 8) byte = static_cast<std::uint8_t>(byte & (0xFF << (8 - bits_here)));
    o.data.push_back(byte);
  }
  return o;
}

std::optional<ClientSubnet> decode_client_subnet(const EdnsOption& o) {
  if (o.code != kEdnsClientSubnet || o.data.size() < 4) return std::nullopt;
  const std::uint16_t family = base::wire::load_be16(o.data);
  ClientSubnet s;
  s.source_prefix = o.data[2];
  s.scope_prefix = o.data[3];
  const std::size_t n = o.data.size() - 4;
  if (family == 1) {
    // A /20 must come with exactly 3 address bytes. The two tests also keep n at 4 or less, so the
    // copy fits, and bytes not sent stay zero.
    if (s.source_prefix > 32 || n != (s.source_prefix + 7u) / 8u) return std::nullopt;
    base::IpAddr::V4Bytes b{};
    std::copy_n(o.data.begin() + 4, n, b.begin());
    s.address = base::IpAddr::v4(b);
  } else if (family == 2) {
    if (s.source_prefix > 128 || n != (s.source_prefix + 7u) / 8u) return std::nullopt;
    base::IpAddr::V6Bytes b{};
    std::copy_n(o.data.begin() + 4, n, b.begin());
    s.address = base::IpAddr::v6(b);
  } else {
    return std::nullopt;
  }
  return s;
}

// Copies the whole question section and no records, so EDNS data of the query is not in the reply
// unless the caller adds it.
Message make_reply(const Message& q, std::uint8_t rc) {
  Message r;
  r.header.id = q.header.id;
  r.header.qr = true;
  r.header.opcode = q.header.opcode;
  r.header.rd = q.header.rd;
  r.header.cd = q.header.cd;
  r.header.rcode = rc;
  r.questions = q.questions;
  return r;
}

}  // namespace vexa::dns
