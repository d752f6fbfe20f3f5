/*
 * Decodes and encodes the two list files and turns address records into a set of ranges. Decoding
 * rests on each_field, which walks one message with a Wire cursor and lets a callback take the
 * fields it knows. The same decoders serve twice: index_file runs them without an output to check
 * the image and note where records lie, and read_records runs them again with an output for one
 * code. The encoders build the same layout from the inside out.
 */
#include "geodata/dat.hpp"

#include <limits>
#include <string_view>

#include "base/text.hpp"
#include "base/wire.hpp"
#include "routing/domain_trie.hpp"

namespace vexa::geodata {

namespace {

using Fail = std::unexpected<std::string>;

// A cursor over one message's bytes; a nested message gets its own, so it
// can never read past its end.
class Wire {
 public:
  explicit Wire(base::ConstByteSpan msg) : msg_(msg) {}
  bool done() const { return pos_ >= msg_.size(); }

  // Seven bits per byte, lowest group first, with the top bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 300. Nine bytes fill 63 bits, so the tenth supplies only bit 63 and
  // must not ask for another.
  std::expected<std::uint64_t, std::string> varint() {
    if (pos_ >= msg_.size()) return Fail("varint truncated");
    std::uint64_t value = 0;
    for (unsigned i = 0;; ++i) {
      if (pos_ >= msg_.size()) return Fail("varint truncated");
      const std::uint8_t b = msg_[pos_++];
      if (i == 9) {
        if (b & 0x80) return Fail("varint overflow (>10 bytes)");
        return value | (std::uint64_t{b & 1u} << 63);
      }
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return value;
    }
  }

  std::expected<base::ConstByteSpan, std::string> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    // Matters only where size_t is narrower than 64 bits; there the cast below would cut the
    // length.
    if (*len > std::numeric_limits<std::size_t>::max()) return Fail("length exceeds usize");
    const auto n = static_cast<std::size_t>(*len);
    // Compares with what is left instead of adding to pos_, which a huge length could overflow.
    // pos_ never passes the size, so the subtraction cannot wrap.
    if (n > msg_.size() - pos_) return Fail("length-delimited exceeds buffer");
    const auto out = msg_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // The view points into the message and copies nothing, so it lives only as long as the image.
  std::expected<std::string_view, std::string> text() {
    auto bytes = delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!base::is_utf8(s)) return Fail("invalid utf-8 in string field");
    return s;
  }

  // Moves past a value nobody read, with the same bounds checks as a real read. Types 3 and 4
  // (groups) and the undefined 6 and 7 fail, since their length is not known here.
  std::expected<void, std::string> skip(unsigned wire) {
    switch (wire) {
      case 0: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case 1:
      case 5: {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (n > msg_.size() - pos_) return Fail("fixed-width field exceeds buffer");
        pos_ += n;
        return {};
      }
      case 2: {
        auto v = delimited();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      default: return Fail("unsupported wire type " + std::to_string(wire));
    }
  }

 private:
  base::ConstByteSpan msg_;
  std::size_t pos_ = 0;
};

// Runs `on_field(field, wire, cursor)` for every field of the message; it
// returns true when it read the value, false to have it skipped.
template <class F>
std::expected<void, std::string> each_field(base::ConstByteSpan msg, F&& on_field) {
  Wire w(msg);
  while (!w.done()) {
    auto key = w.varint();
    if (!key) return std::unexpected(std::move(key.error()));
    // The key packs the field number above three bits of wire type: 0x12 is field 2, type 2.
    const std::uint64_t field = *key >> 3;
    const auto wire = static_cast<unsigned>(*key & 7);
    if (field == 0) return Fail("field number 0");
    std::expected<bool, std::string> used = on_field(field, wire, w);
    if (!used) return std::unexpected(std::move(used.error()));
    // A callback that returns false must not have moved the cursor, because skip() starts at the
    // value's first byte.
    if (!*used) {
      auto skipped = w.skip(wire);
      if (!skipped) return skipped;
    }
  }
  return {};
}

// Each decoder checks its message and fills `out` when given one.

std::expected<void, std::string> decode_cidr(base::ConstByteSpan msg, CidrRecord* out) {
  return each_field(msg, [&](std::uint64_t field, unsigned wire, Wire& w) -> std::expected<bool, std::string> {
    if (field == 1 && wire == 2) {
      auto bytes = w.delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // A repeated field overwrites the earlier one, so the last occurrence counts. The length is
      // not judged here but in build_geoip_cidr_set.
      if (out) out->address.assign(bytes->begin(), bytes->end());
      return true;
    }
    if (field == 2 && wire == 0) {
      auto v = w.varint();
      if (!v) return std::unexpected(std::move(v.error()));
      if (out) out->prefix = static_cast<std::uint32_t>(*v);
      return true;
    }
    return false;
  });
}

std::expected<void, std::string> decode_attribute(base::ConstByteSpan msg, std::string* key) {
  return each_field(msg, [&](std::uint64_t field, unsigned wire, Wire& w) -> std::expected<bool, std::string> {
    // A known field number with another wire type is skipped like an unknown field, not reported
    // as an error.
    if (field != 1 || wire != 2) return false;
    auto s = w.text();
    if (!s) return std::unexpected(std::move(s.error()));
    if (key) key->assign(*s);
    return true;
  });
}

std::expected<void, std::string> decode_domain(base::ConstByteSpan msg, DomainRecord* out) {
  return each_field(msg, [&](std::uint64_t field, unsigned wire, Wire& w) -> std::expected<bool, std::string> {
    if (field == 1 && wire == 0) {
      auto v = w.varint();
      if (!v) return std::unexpected(std::move(v.error()));
      // Numbers outside the known kinds are accepted as Unknown, so a new kind does not make the
      // whole file fail.
      if (out) out->kind = DomainKind::from_number(*v);
      return true;
    }
    if (field == 2 && wire == 2) {
      auto s = w.text();
      if (!s) return std::unexpected(std::move(s.error()));
      if (out) out->value.assign(*s);
      return true;
    }
    if (field == 3 && wire == 2) {
      auto sub = w.delimited();
      if (!sub) return std::unexpected(std::move(sub.error()));
      std::string key;
      // Without an output the attribute is still decoded, which checks its text. With one, an
      // attribute that lacks a key adds an empty string.
      auto r = decode_attribute(*sub, out ? &key : nullptr);
      if (!r) return std::unexpected(std::move(r.error()));
      if (out) out->attributes.push_back(std::move(key));
      return true;
    }
    return false;
  });
}

// One record of either file: its code (last occurrence wins) and its entries
// (field 2), each handed to `entry`.
template <class Entry>
std::expected<void, std::string> decode_record(base::ConstByteSpan msg, std::string_view* code, Entry&& entry) {
  return each_field(msg, [&](std::uint64_t field, unsigned wire, Wire& w) -> std::expected<bool, std::string> {
    if (field == 1 && wire == 2) {
      auto s = w.text();
      if (!s) return std::unexpected(std::move(s.error()));
      // The code is handed out as a view into the record; index_file makes its own lower-cased
      // copy.
      if (code) *code = *s;
      return true;
    }
    if (field == 2 && wire == 2) {
      auto sub = w.delimited();
      if (!sub) return std::unexpected(std::move(sub.error()));
      auto r = entry(*sub);
      if (!r) return std::unexpected(std::move(r.error()));
      return true;
    }
    return false;
  });
}

// The checking pass: decodes each record with `check_entry` and stores its byte range under the
// lower-cased code. The first error abandons the whole index. A record without a code is filed
// under the empty string.
template <class CheckEntry>
std::expected<detail::DatIndex, std::string> index_file(base::ConstByteSpan image, std::shared_ptr<const void> owner,
                                                        CheckEntry check_entry) {
  detail::DatIndex index(image, std::move(owner));
  auto r = each_field(image, [&](std::uint64_t field, unsigned wire, Wire& w) -> std::expected<bool, std::string> {
    if (field != 1 || wire != 2) return false;
    auto sub = w.delimited();
    if (!sub) return std::unexpected(std::move(sub.error()));
    std::string_view code;
    auto rec = decode_record(*sub, &code, check_entry);
    if (!rec) return std::unexpected(std::move(rec.error()));
    // `sub` is a part of `image`, so the pointer difference is the record's offset. If the file
    // starts with 0A 05, one key byte and one length byte come first, and the range is offset 2,
    // length 5.
    const auto offset = static_cast<std::size_t>(sub->data() - image.data());
    // The result is ignored on purpose: for a code seen before, the first record stays and the
    // later one is checked but not reachable.
    index.insert(routing::lowercase_chars(code), {offset, sub->size()});
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return index;
}

// The inverse of Wire::varint. For 300 the low byte with the top bit set is AC, and the remaining
// 300 >> 7 = 2 ends the number. Zero still writes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint64_t field, base::ConstByteSpan bytes) {
  // Wire type 2 means a length and then the bytes; field 1 gives the key 0x0A.
  put_varint(out, field << 3 | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<std::uint8_t>& out, std::uint64_t field, std::string_view s) {
  put_bytes(out, field, base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

// The number is kept beside the tag, so encode_geosite_list can write an unknown kind back
// unchanged.
DomainKind DomainKind::from_number(std::uint64_t n) {
  switch (n) {
    case 0: return {DomainKindTag::Plain, n};
    case 1: return {DomainKindTag::Regex, n};
    case 2: return {DomainKindTag::Domain, n};
    case 3: return {DomainKindTag::Full, n};
    default: return {DomainKindTag::Unknown, n};
  }
}

// Looks the key up as given. index_file stores lower-cased codes, so the caller must lower-case
// first or the code is not found. The pointer belongs to the index.
const detail::DatIndex::Range* detail::DatIndex::find(std::string_view key) const {
  const auto it = ranges_.find(key);
  return it == ranges_.end() ? nullptr : &it->second;
}

std::expected<GeoIpTable, std::string> decode_geoip_list(base::ConstByteSpan image, std::shared_ptr<const void> owner) {
  // The null output makes this a check only; the addresses are not kept.
  auto index = index_file(image, std::move(owner), [](base::ConstByteSpan cidr) { return decode_cidr(cidr, nullptr); });
  if (!index) return std::unexpected(std::move(index.error()));
  GeoIpTable table;
  table.index_ = std::move(*index);
  return table;
}

std::expected<GeoSiteTable, std::string> decode_geosite_list(base::ConstByteSpan image,
                                                             std::shared_ptr<const void> owner) {
  auto index =
      index_file(image, std::move(owner), [](base::ConstByteSpan domain) { return decode_domain(domain, nullptr); });
  if (!index) return std::unexpected(std::move(index.error()));
  GeoSiteTable table;
  table.index_ = std::move(*index);
  return table;
}

namespace {

// The records of a key, read again from the checked image.
template <class Record, class Decode>
std::vector<Record> read_records(const detail::DatIndex& index, std::string_view key, Decode decode) {
  std::vector<Record> out;
  const auto* range = index.find(key);
  if (!range) return out;
  // The bytes passed the checking pass, so this cannot fail.
  (void)decode_record(index.bytes(*range), nullptr, [&](base::ConstByteSpan msg) {
    // A fresh record for each entry, so fields missing from one entry cannot inherit values from
    // the one before.
    Record rec;
    auto r = decode(msg, &rec);
    if (r) out.push_back(std::move(rec));
    return r;
  });
  return out;
}

}  // namespace

std::vector<CidrRecord> GeoIpTable::records(std::string_view key) const {
  return read_records<CidrRecord>(index_, key, decode_cidr);
}

std::vector<DomainRecord> GeoSiteTable::records(std::string_view key) const {
  return read_records<DomainRecord>(index_, key, decode_domain);
}

// Turns each network into its first and last address. The first bad record ends the build, and no
// partial set is returned. No records give an empty set.
std::expected<routing::IpCidrSet, std::string> build_geoip_cidr_set(std::span<const CidrRecord> records) {
  routing::IpCidrSet set;
  for (const auto& rec : records) {
    const std::size_t len = rec.address.size();
    if (len != 4 && len != 16) return Fail("invalid ipcidr: invalid IP byte length " + std::to_string(len));
    const unsigned limit = len == 4 ? 32 : 128;
    // The next check would refuse these too; this one comes first to give them their own message.
    if (rec.prefix >= 256) return Fail("invalid ipcidr: prefix " + std::to_string(rec.prefix) + " exceeds 255");
    if (rec.prefix > limit)
      return Fail("invalid ipcidr: prefix " + std::to_string(rec.prefix) + " out of range for IP family");
    if (len == 4) {
      const std::uint32_t a = base::wire::load_be32(rec.address);
      const std::uint32_t mask = rec.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - rec.prefix);
      set.add_v4_range(a & mask, a | ~mask);
    } else {
      routing::U128 a;
      a.hi = base::wire::load_be64(rec.address);
      a.lo = base::wire::load_be64(base::ConstByteSpan(rec.address).subspan(8));
      // Builds a mask of the top `bits` bits; 0 is a case of its own because a shift by 64 is
      // undefined.
      const auto mask64 = [](unsigned bits) {
        return bits == 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
      };
      // The prefix is spread over two halves. A /48 masks 48 bits of the high half and none of the
      // low; a /72 takes the whole high half and 72 - 64 = 8 bits of the low.
      const std::uint64_t mhi = mask64(rec.prefix >= 64 ? 64 : rec.prefix);
      const std::uint64_t mlo = mask64(rec.prefix > 64 ? rec.prefix - 64 : 0);
      set.add_v6_range({a.hi & mhi, a.lo & mlo}, {a.hi | ~mhi, a.lo | ~mlo});
    }
  }
  // Runs after the last range is added, so callers receive the set already merged.
  set.merge();
  return set;
}

// Each nested message gets a buffer of its own, because its length has to be written before its
// bytes.
std::vector<std::uint8_t> encode_geoip_list(std::span<const GeoIpEntry> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    std::vector<std::uint8_t> rec;
    put_text(rec, 1, e.code);
    for (const auto& c : e.cidrs) {
      std::vector<std::uint8_t> cidr;
      put_bytes(cidr, 1, c.address);
      put_varint(cidr, 2 << 3 | 0);
      put_varint(cidr, c.prefix);
      put_bytes(rec, 2, cidr);
    }
    put_bytes(out, 1, rec);
  }
  return out;
}

std::vector<std::uint8_t> encode_geosite_list(std::span<const GeoSiteEntry> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    std::vector<std::uint8_t> rec;
    put_text(rec, 1, e.code);
    for (const auto& d : e.domains) {
      std::vector<std::uint8_t> dom;
      put_varint(dom, 1 << 3 | 0);
      // Writes the stored number and ignores the tag, so a hand-made record must set `raw` as
      // well.
      put_varint(dom, d.kind.raw);
      put_text(dom, 2, d.value);
      for (const auto& a : d.attributes) {
        std::vector<std::uint8_t> attr;
        put_text(attr, 1, a);
        put_bytes(dom, 3, attr);
      }
      put_bytes(rec, 2, dom);
    }
    put_bytes(out, 1, rec);
  }
  return out;
}

}  // namespace vexa::geodata
