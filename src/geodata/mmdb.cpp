/*
 * Reads MaxMind DB images: it locates and checks the metadata, follows an address's bits through
 * the search tree to a data offset, and decodes the value stored there. A reader comes from
 * from_bytes, which sets the section bounds that the lookups rely on. Both lookups start with
 * record_offset; one then builds the whole value, the other picks out country codes and remembers
 * short ones in a cache of atomic words. Decoder does the parsing of data and metadata, with
 * limits on depth and on the number of values, so that a damaged image ends in an error instead of
 * endless work.
 */
#include "geodata/mmdb.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/unicode_case.hpp"
#include "base/wire.hpp"
#include "base/utf8.hpp"

namespace vexa::geodata {

namespace {

constexpr std::array<std::uint8_t, 14> kMetadataMarker = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                          'i',  'n',  'd',  '.', 'c', 'o', 'm'};

// A damaged image can point many entries at one large value; without a bound
// one lookup could decode it again and again until memory runs out. Real
// records hold a few hundred values.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 18;
// Limits the payload bytes that one Decoder copies into built values, here 16 MiB.
constexpr std::uint64_t kMaxBuiltBytes = std::uint64_t{1} << 24;
// Entry counts come from the file, so a container reserves at most this many slots and grows
// further only as entries really decode.
constexpr std::uint64_t kReserveLimit = 64;

// Type numbers as stored. Those up to 7 fit into the top three bits of the control byte; larger
// ones need the extra byte that header() reads. Numbers without a name here end as "unknown data
// type" in walk().
enum : unsigned {
  kPointer = 1,
  kText = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kBoolean = 14,
  kFloat = 15,
};

// What `size` means depends on the type: a byte count for scalars, an entry count for maps and
// arrays, the value itself for booleans, and the five raw low bits for pointers, which pointer()
// takes apart.
struct Header {
  unsigned type = 0;
  std::uint64_t size = 0;
  std::uint64_t next = 0;  // offset after the control bytes
};

// `target` counts from the start of the decoder's buffer; `next` is the offset after the pointer's
// own bytes, where the enclosing map or array goes on.
struct Pointer {
  std::uint64_t target = 0;
  std::uint64_t next = 0;
};

std::unexpected<MmdbError> fail(MmdbError e) { return std::unexpected(std::move(e)); }

// Big-endian, for input of varying length: no bytes give 0, and 01 02 gives 258. Past eight bytes
// the leading ones are shifted out.
std::uint64_t be_number(base::ConstByteSpan bytes) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Parses values in a buffer it only views, so the bytes must outlive it. The counters belong to
// the object and are not reset between calls: several walks with one Decoder draw on the same
// budget.
class Decoder {
 public:
  explicit Decoder(base::ConstByteSpan buffer) : buf_(buffer) {}

  // Walks the value at `offset`, filling `out` when Build is set; every check
  // is made either way, so a walk without Build tells whether the value
  // decodes.
  template <bool Build>
  std::expected<std::uint64_t, MmdbError> walk(std::uint64_t offset, unsigned depth, MmdbValue* out);

  // Checks the whole value at `offset` like a walk; when it is a map, also
  // gives the offset of the value of its first pair named `name` (none when
  // absent).
  std::expected<std::optional<std::uint64_t>, MmdbError> find_checked(std::uint64_t offset, std::string_view name);

  // The header of the value at `offset` after following pointers, and the
  // offset just past the first value's own bytes.
  std::expected<Header, MmdbError> resolve(std::uint64_t offset, unsigned depth = 0) {
    // The header returned is that of the value behind the last pointer, so its `next` lies in that
    // value and not after the pointer. The depth count ends a chain of pointers that leads back to
    // itself.
    for (;; ++depth) {
      if (depth > kMmdbMaxDepth) return fail(MmdbError::invalid("exceeded maximum data structure depth"));
      auto h = header(offset);
      if (!h) return std::unexpected(h.error());
      if (h->type != kPointer) return h;
      auto p = pointer(*h);
      if (!p) return std::unexpected(p.error());
      offset = p->target;
    }
  }

  // The key at `offset`: its bytes and the offset after it.
  std::expected<std::pair<base::ConstByteSpan, std::uint64_t>, MmdbError> key(std::uint64_t offset, unsigned depth) {
    // Taken from the first header only: when the key is a pointer, its map continues right after
    // the pointer and not after the text it leads to.
    std::uint64_t after = 0;
    for (bool first = true;; first = false, ++depth) {
      // Pointer chains as keys count depth like values do, so a loop of
      // pointers in a damaged file ends.
      if (depth > kMmdbMaxDepth) return fail(MmdbError::invalid("exceeded maximum data structure depth"));
      auto h = header(offset);
      if (!h) return std::unexpected(h.error());
      if (h->type == kPointer) {
        auto p = pointer(*h);
        if (!p) return std::unexpected(p.error());
        if (first) after = p->next;
        offset = p->target;
        continue;
      }
      if (h->type != kText)
        return fail(MmdbError::invalid("unexpected type when decoding map key: " + std::to_string(h->type)));
      if (h->size > buf_.size() - h->next) return fail(MmdbError::read_past_end());
      if (first) after = h->next + h->size;
      return std::pair{buf_.subspan(static_cast<std::size_t>(h->next), static_cast<std::size_t>(h->size)), after};
    }
  }

  std::expected<Header, MmdbError> header(std::uint64_t offset) const {
    const std::uint64_t len = buf_.size();
    if (offset >= len) return fail(MmdbError::read_past_end());
    const std::uint8_t control = buf_[offset++];
    Header h;
    // The top three bits are the type and the low five the size. Type 0 means that the next byte
    // holds the type less 7: the bytes 02 04 start an array (7 + 4 = 11) of two entries.
    h.type = control >> 5;
    if (h.type == 0) {
      if (offset >= len) return fail(MmdbError::read_past_end());
      h.type = 7 + buf_[offset++];
    }
    h.size = control & 0x1F;
    if (h.type != kPointer && h.size >= 29) {
      // Sizes 29, 30 and 31 announce one, two or three further bytes, and each form starts where
      // the shorter one ends. For example, 5D 0A is a text of 29 + 10 = 39 bytes. Pointers are
      // left out because their low bits are not a length.
      const std::uint64_t extra = h.size - 28;
      if (extra > len - offset) return fail(MmdbError::read_past_end());
      const std::uint64_t n =
          be_number(buf_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(extra)));
      h.size = (h.size == 29 ? 29 : h.size == 30 ? 285 : 65821) + n;
      offset += extra;
    }
    // Each read above was checked, so `offset` is at most `len` here. Callers depend on this when
    // they compute buf_.size() - next, which would otherwise wrap around.
    h.next = offset;
    return h;
  }

  std::expected<Pointer, MmdbError> pointer(const Header& h) const {
    // Two bits choose one to four following bytes; three more supply the top bits of the value,
    // except in the four-byte form, which ignores them. The biases let each of the first three
    // forms begin where the shorter one stops: one byte reaches 2047, so 28 00 05 means 2048 + 5 =
    // 2053. The target is not checked here; header() rejects one beyond the buffer.
    const unsigned ss = (h.size >> 3) & 3;
    const std::uint64_t vvv = h.size & 7;
    const std::uint64_t n = ss + 1;
    if (n > buf_.size() - h.next) return fail(MmdbError::read_past_end());
    const std::uint64_t raw = be_number(buf_.subspan(static_cast<std::size_t>(h.next), static_cast<std::size_t>(n)));
    static constexpr std::uint64_t kBias[4] = {0, 2048, 526336, 0};
    const std::uint64_t value = ss == 3 ? raw : ((vvv << (8 * n)) | raw);
    return Pointer{value + kBias[ss], h.next + n};
  }

 private:
  base::ConstByteSpan buf_;
  std::uint64_t values_ = 0;
  std::uint64_t built_bytes_ = 0;
};

// Compares raw bytes, so looking for a key needs neither a copy nor a UTF-8 conversion.
bool text_equals(base::ConstByteSpan bytes, std::string_view text) {
  return bytes.size() == text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::expected<std::optional<std::uint64_t>, MmdbError> Decoder::find_checked(std::uint64_t offset,
                                                                             std::string_view name) {
  unsigned depth = 0;
  for (;; ++depth) {
    if (depth > kMmdbMaxDepth) return fail(MmdbError::invalid("exceeded maximum data structure depth"));
    auto h = header(offset);
    if (!h) return std::unexpected(h.error());
    if (h->type == kMap) {
      // The map's own header is read here and not by walk(), so it has to be counted here as well.
      if (++values_ > kMaxValues) return fail(MmdbError::invalid("exceeded maximum data structure size"));
      std::optional<std::uint64_t> found;
      std::uint64_t at = h->next;
      for (std::uint64_t i = 0; i < h->size; ++i) {
        auto k = key(at, depth + 1);
        if (!k) return std::unexpected(k.error());
        // The first of several equal names wins. The loop still goes on to the end, because a
        // result is given only if the whole map decodes.
        if (!found && text_equals(k->first, name)) found = k->second;
        auto r = walk<false>(k->second, depth + 1, nullptr);
        if (!r) return std::unexpected(r.error());
        at = *r;
      }
      return found;
    }
    // Not a map: the value is still checked, and walk() does the counting for it.
    if (h->type != kPointer) {
      auto r = walk<false>(offset, depth, nullptr);
      if (!r) return std::unexpected(r.error());
      return std::nullopt;
    }
    if (++values_ > kMaxValues) return fail(MmdbError::invalid("exceeded maximum data structure size"));
    auto p = pointer(*h);
    if (!p) return std::unexpected(p.error());
    offset = p->target;
  }
}

// The offset returned is where the next sibling starts. Containers store no byte length, so the
// only way past one is to walk all its entries; that is why callers use walk<false> even for
// values they do not want. Build needs a non-null `out`.
template <bool Build>
std::expected<std::uint64_t, MmdbError> Decoder::walk(std::uint64_t offset, unsigned depth, MmdbValue* out) {
  if (depth > kMmdbMaxDepth) return fail(MmdbError::invalid("exceeded maximum data structure depth"));
  auto h = header(offset);
  if (!h) return std::unexpected(h.error());
  if (++values_ > kMaxValues) return fail(MmdbError::invalid("exceeded maximum data structure size"));
  switch (h->type) {
    case kPointer: {
      auto p = pointer(*h);
      if (!p) return std::unexpected(p.error());
      auto r = walk<Build>(p->target, depth + 1, out);
      if (!r) return r;
      // The pointed-to value lies elsewhere, so the offset its walk returned is dropped and the
      // sequence resumes after the pointer.
      return p->next;
    }
    case kMap: {
      MmdbMap map;
      if constexpr (Build) map.reserve(static_cast<std::size_t>(std::min(h->size, kReserveLimit)));
      std::uint64_t at = h->next;
      for (std::uint64_t i = 0; i < h->size; ++i) {
        auto k = key(at, depth + 1);
        if (!k) return std::unexpected(k.error());
        MmdbValue value;
        auto r = walk<Build>(k->second, depth + 1, Build ? &value : nullptr);
        if (!r) return r;
        at = *r;
        // Duplicate keys are kept in file order; MmdbValue::find returns the first of them.
        if constexpr (Build) map.push_back(MmdbEntry{base::utf8_lossy(k->first), std::move(value)});
      }
      if constexpr (Build) out->v = std::move(map);
      return at;
    }
    case kArray: {
      MmdbArray array;
      if constexpr (Build) array.reserve(static_cast<std::size_t>(std::min(h->size, kReserveLimit)));
      std::uint64_t at = h->next;
      for (std::uint64_t i = 0; i < h->size; ++i) {
        MmdbValue value;
        auto r = walk<Build>(at, depth + 1, Build ? &value : nullptr);
        if (!r) return r;
        at = *r;
        if constexpr (Build) array.push_back(std::move(value));
      }
      if constexpr (Build) out->v = std::move(array);
      return at;
    }
    // A boolean has no payload: its size field is the value, and the next value starts right after
    // the header.
    case kBoolean:
      if constexpr (Build) out->v = h->size != 0;
      return h->next;
    default: break;
  }
  // Maps, arrays, booleans and pointers have returned by now, so from here on `size` is a number
  // of payload bytes.
  if (h->size > buf_.size() - h->next) return fail(MmdbError::read_past_end());
  const auto bytes = buf_.subspan(static_cast<std::size_t>(h->next), static_cast<std::size_t>(h->size));
  const std::uint64_t after = h->next + h->size;
  // Kept apart from the building switch below so that a walk without Build rejects unknown types
  // too.
  switch (h->type) {
    case kText:
    case kBytes:
    case kUint16:
    case kUint32:
    case kUint64:
    case kUint128:
    case kInt32:
    case kDouble:
    case kFloat: break;
    default: return fail(MmdbError::invalid("unknown data type: " + std::to_string(h->type)));
  }
  if constexpr (Build) {
    // Added before the copy is made, so a value that would exceed the limit is refused without
    // being allocated.
    built_bytes_ += h->size;
    if (built_bytes_ > kMaxBuiltBytes) return fail(MmdbError::invalid("exceeded maximum data structure size"));
    switch (h->type) {
      case kText: out->v = base::utf8_lossy(bytes); break;
      case kBytes: out->v = MmdbBytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}; break;
      case kUint16:
      case kUint32:
      // Integers may be stored in fewer bytes than their type allows, or in none for 0. The three
      // widths all become one 64-bit number, and an overlong payload keeps its last eight bytes.
      case kUint64: out->v = be_number(bytes.size() > 8 ? bytes.last(8) : bytes); break;
      case kUint128: {
        const auto tail = bytes.size() > 16 ? bytes.last(16) : bytes;
        MmdbU128 n;
        for (const std::uint8_t b : tail) {
          // Shifts the pair left by one byte, carrying the top byte of `lo` into `hi`. `hi` has to
          // come first, as it needs `lo` before the shift.
          n.hi = (n.hi << 8) | (n.lo >> 56);
          n.lo = (n.lo << 8) | b;
        }
        out->v = n;
        break;
      }
      case kInt32:
        // A short payload is filled with zeros and not sign-extended: the single byte FF gives
        // 255, while FF FF FF FF gives -1.
        out->v =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(be_number(bytes.size() > 4 ? bytes.last(4) : bytes)));
        break;
      case kDouble: {
        const std::uint64_t bits = be_number(bytes.size() > 8 ? bytes.last(8) : bytes);
        double d;
        // The bits are already in the machine's number order; memcpy reinterprets them without
        // breaking the aliasing rules.
        std::memcpy(&d, &bits, sizeof d);
        out->v = d;
        break;
      }
      case kFloat: {
        const auto bits = static_cast<std::uint32_t>(be_number(bytes.size() > 4 ? bytes.last(4) : bytes));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        out->v = f;
        break;
      }
    }
  }
  return after;
}

// The offset of the value of the first pair with `name` in the map whose
// header is `map`; the map was checked by a full walk.
std::optional<std::uint64_t> find_entry(Decoder& d, const Header& map, std::string_view name) {
  std::uint64_t at = map.next;
  for (std::uint64_t i = 0; i < map.size; ++i) {
    auto k = d.key(at, 1);
    if (!k) return std::nullopt;
    if (text_equals(k->first, name)) return k->second;
    // Needed just to learn where the next pair begins.
    auto r = d.walk<false>(k->second, 1, nullptr);
    if (!r) return std::nullopt;
    at = *r;
  }
  return std::nullopt;
}

// A text value (behind any pointers) as lossy UTF-8.
std::optional<std::string> text_at(Decoder& d, base::ConstByteSpan buf, std::uint64_t offset) {
  auto h = d.resolve(offset);
  // resolve() reads control bytes only, so the text's length still has to be checked before the
  // span is cut.
  if (!h || h->type != kText || h->size > buf.size() - h->next) return std::nullopt;
  return base::utf8_lossy(buf.subspan(static_cast<std::size_t>(h->next), static_cast<std::size_t>(h->size)));
}

}  // namespace

bool operator==(const MmdbValue& a, const MmdbValue& b) { return a.v == b.v; }

// A linear scan. Null means either that this is not a map or that the key is absent. The pointer
// leads into this value and is valid only as long as the map is unchanged.
const MmdbValue* MmdbValue::find(std::string_view key) const {
  const auto* m = map();
  if (!m) return nullptr;
  for (const auto& [k, value] : *m)
    if (k == key) return &value;
  return nullptr;
}

std::string MmdbError::text() const {
  switch (kind) {
    case Kind::Invalid: return "invalid MaxMind DB: " + message;
    case Kind::InvalidMetadata: return "the MaxMind DB contains invalid metadata";
    case Kind::UnknownRecordSize: return "unknown record size: " + std::to_string(number);
    case Kind::ReadPastEnd: return "attempt to read past end of the MaxMind DB";
  }
  return {};
}

// Each call has its own Decoder and therefore a full budget. Pointer targets count from the start
// of `buffer`, so callers pass the whole section together with an offset, not a slice that begins
// at the value.
std::expected<std::pair<MmdbValue, std::uint64_t>, MmdbError> decode_value(base::ConstByteSpan buffer,
                                                                           std::uint64_t offset, unsigned depth) {
  Decoder d(buffer);
  MmdbValue value;
  auto after = d.walk<true>(offset, depth, &value);
  if (!after) return std::unexpected(std::move(after.error()));
  return std::pair{std::move(value), *after};
}

std::expected<MmdbReader, MmdbError> MmdbReader::from_bytes(std::vector<std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  // Also keeps the subtraction in the search below from wrapping around.
  if (len < kMetadataMarker.size()) return fail(MmdbError::invalid("invalid MaxMind DB file"));
  // The last marker wins: a data section may contain the marker's bytes.
  std::optional<std::uint64_t> marker;
  // Starts at the last place where the marker fits and goes down. The test comes before the
  // decrement, so offset 0 is tried too: an image of 20 bytes is searched from 6 to 0.
  for (std::uint64_t pos = len - kMetadataMarker.size() + 1; pos-- > 0;) {
    if (std::equal(kMetadataMarker.begin(), kMetadataMarker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos))) {
      marker = pos;
      break;
    }
  }
  if (!marker) return fail(MmdbError::invalid("invalid MaxMind DB file"));
  const base::ConstByteSpan image(bytes);
  // The metadata is a section of its own; pointers inside it count from the byte after the marker.
  const auto meta_bytes = image.subspan(static_cast<std::size_t>(*marker + kMetadataMarker.size()));
  auto decoded = decode_value(meta_bytes, 0, 0);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const MmdbValue& meta = decoded->first;
  if (!meta.map()) return fail(MmdbError::invalid_metadata());
  // A missing field and one of another type look the same to the callers, which both report as
  // invalid metadata.
  const auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const MmdbValue* v = meta.find(name);
    if (!v || !v->unsigned_value()) return std::nullopt;
    return *v->unsigned_value();
  };

  MmdbReader r;
  const auto node_count = number("node_count");
  if (!node_count) return fail(MmdbError::invalid_metadata());
  r.node_count_ = static_cast<std::uint32_t>(*node_count);
  const auto record_size = number("record_size");
  if (!record_size) return fail(MmdbError::invalid_metadata());
  // A node is two records, hence record_size * 2 / 8 bytes: 28-bit records make nodes of 7 bytes.
  // Other sizes are refused here, which is why the later switches can treat 8 as the default.
  switch (*record_size) {
    case 24: r.node_bytes_ = 6; break;
    case 28: r.node_bytes_ = 7; break;
    case 32: r.node_bytes_ = 8; break;
    default: return fail(MmdbError::unknown_record_size(*record_size));
  }
  const auto ip_version = number("ip_version");
  if (!ip_version) return fail(MmdbError::invalid_metadata());
  r.ip_version_ = static_cast<std::uint32_t>(*ip_version);
  const MmdbValue* type = meta.find("database_type");
  if (!type || !type->text()) return fail(MmdbError::invalid_metadata());
  r.database_type_ = *type->text();
  // The layout decides how country_codes_at reads a record; any type name other than these two is
  // read as MaxMind.
  r.layout_ = r.database_type_ == "Nuvo-geoip0"  ? MmdbLayout::NuvoGeoip
              : r.database_type_ == "sing-geoip" ? MmdbLayout::SingGeoip
                                                 : MmdbLayout::MaxMind;

  // Sixteen bytes separate the tree from the data: 1000 nodes of 6 bytes put the data start at
  // 6016. The check guarantees that the tree lies inside the image and that data_end_ is not below
  // data_start_, on which the unchecked tree reads and the later subtractions depend.
  const std::uint64_t tree_size = std::uint64_t{r.node_count_} * r.node_bytes_;
  if (*marker < tree_size + 16 || len < tree_size) return fail(MmdbError::invalid_metadata());
  r.data_start_ = tree_size + 16;
  r.data_end_ = *marker;
  r.bytes_ = std::move(bytes);

  // An IPv6 tree holds IPv4 networks below 96 zero bits. Following those once here spares each
  // IPv4 lookup the same steps. It must come after the node size, the count and the bytes are set,
  // since record() uses them. If the path leaves the tree early, the loop stops and that record
  // serves as the start.
  if (r.ip_version_ == 6) {
    std::uint32_t node = 0;
    for (int i = 0; i < 96 && node < r.node_count_; ++i) node = r.record(node, false);
    r.ipv4_start_ = node;
  }
  return r;
}

namespace {

// Record `right` (0 or 1) of node `node`; NodeBytes is 6, 7 or 8 (24-,
// 28- and 32-bit records). Without branches on `right`: an address's bits
// are as good as random, and a mispredicted side would cost more than the
// read of the next node.
template <unsigned NodeBytes>
inline std::uint32_t read_record(const std::uint8_t* tree, std::uint32_t node, unsigned right) {
  // There is no bounds check here: `node` must be below the node count.
  const std::uint8_t* p = tree + static_cast<std::size_t>(std::uint64_t{node} * NodeBytes);
  const auto be3 = [](const std::uint8_t* q) { return base::wire::load_be24({q, 3}); };
  if constexpr (NodeBytes == 6) {
    return be3(p + 3 * right);
  } else if constexpr (NodeBytes == 7) {
    // The middle byte's high nibble belongs to the left record, its low
    // one to the right.
    const std::uint32_t nibble = (std::uint32_t{p[3]} >> (4 * (1 - right))) & 0x0F;
    // Example: the node 12 34 56 AB 78 9A BC holds 0xA123456 on the left and 0xB789ABC on the
    // right.
    return (nibble << 24) | be3(p + 4 * right);
  } else {
    const std::uint8_t* q = p + 4 * right;
    return base::wire::load_be32({q, 4});
  }
}

// The address bits, most significant first, in two 64-bit words.
template <unsigned NodeBytes>
std::uint32_t walk_tree(const std::uint8_t* tree, std::uint32_t node_count, std::uint32_t node,
                        const std::uint64_t (&bits)[2], unsigned nbits) {
  // `i >> 6` selects the word and `63 - (i & 63)` the bit in it. A record of node_count or more is
  // no longer a node and ends the walk, so a /24 network can stop after 24 bits.
  for (unsigned i = 0; i < nbits && node < node_count; ++i)
    node = read_record<NodeBytes>(tree, node, static_cast<unsigned>((bits[i >> 6] >> (63 - (i & 63))) & 1));
  return node;
}

}  // namespace

// Turns the node size known at run time into the template argument. `node` must be below
// node_count_.
std::uint32_t MmdbReader::record(std::uint32_t node, bool right) const {
  const unsigned side = right ? 1 : 0;
  switch (node_bytes_) {
    case 6: return read_record<6>(bytes_.data(), node, side);
    case 7: return read_record<7>(bytes_.data(), node, side);
    default: return read_record<8>(bytes_.data(), node, side);
  }
}

base::ConstByteSpan MmdbReader::data_section() const {
  return base::ConstByteSpan(bytes_).subspan(static_cast<std::size_t>(data_start_),
                                             static_cast<std::size_t>(data_end_ - data_start_));
}

std::optional<std::uint64_t> MmdbReader::record_offset(const base::IpAddr& ip) const {
  std::uint64_t bits[2] = {0, 0};
  unsigned nbits = 0;
  std::uint32_t node = 0;
  const base::IpAddr plain = ip.is_v4() ? ip : ip.unmap();
  if (plain.is_v4()) {
    const auto b = plain.v4_bytes();
    bits[0] = std::uint64_t{be_number(b)} << 32;
    nbits = 32;
    node = ipv4_start_;
  } else {
    if (ip_version_ == 4) return std::nullopt;
    const auto& b = plain.v6_bytes();
    bits[0] = be_number(base::ConstByteSpan(b.data(), 8));
    bits[1] = be_number(base::ConstByteSpan(b.data() + 8, 8));
    nbits = 128;
  }
  switch (node_bytes_) {
    case 6: node = walk_tree<6>(bytes_.data(), node_count_, node, bits, nbits); break;
    case 7: node = walk_tree<7>(bytes_.data(), node_count_, node, bits, nbits); break;
    default: node = walk_tree<8>(bytes_.data(), node_count_, node, bits, nbits); break;
  }
  // Equal to the node count means no data for this address; below it, the bits ran out inside the
  // tree.
  if (node <= node_count_) return std::nullopt;
  const std::uint64_t past = std::uint64_t{node} - node_count_;
  if (past < 16) return std::nullopt;
  // Larger records count from the node count and include the 16-byte gap: with 1000 nodes, record
  // 1016 means data offset 0. Values 1001 to 1015 would point into the gap and were refused above.
  const std::uint64_t offset = past - 16;
  if (offset >= data_end_ - data_start_) return std::nullopt;
  return offset;
}

// An address without data and a record that does not decode both give nullopt.
std::optional<MmdbValue> MmdbReader::lookup(const base::IpAddr& ip) const {
  const auto offset = record_offset(ip);
  if (!offset) return std::nullopt;
  auto decoded = decode_value(data_section(), *offset, 0);
  if (!decoded) return std::nullopt;
  return std::move(decoded->first);
}

std::vector<std::string> MmdbReader::lookup_country_codes(const base::IpAddr& ip) const {
  const auto offset = record_offset(ip);
  if (!offset) return {};
  // Only the MaxMind layout is cached, as it gives at most one code. The offset limit keeps offset
  // + 1 within the 32 bits of the tag.
  if (layout_ != MmdbLayout::MaxMind || *offset >= 0xFFFFFFFF) return country_codes_at(*offset);
  // Slot word: offset + 1 in the high half (0: empty), then the code's
  // length and up to three bytes of it.
  const std::uint64_t tag = (*offset + 1) << 32;
  std::atomic<std::uint64_t>& slot =
      (*country_cache_)[static_cast<std::size_t>(((*offset * 0x9E3779B97F4A7C15ULL) >> 40) % kCountrySlots)];
  // Tag and code share one word, so a relaxed load sees either a complete old entry or a complete
  // new one. Offsets that fall on the same slot differ in their tag, and the later store replaces
  // the earlier.
  const std::uint64_t seen = slot.load(std::memory_order_relaxed);
  if ((seen & 0xFFFFFFFF00000000ULL) == tag) {
    const auto len = static_cast<std::size_t>((seen >> 24) & 0xFF);
    // A remembered "no code", which spares decoding the record again.
    if (len == 0) return {};
    std::string code(len, '\0');
    for (std::size_t i = 0; i < len; ++i) code[i] = static_cast<char>((seen >> (16 - 8 * i)) & 0xFF);
    std::vector<std::string> out;
    out.push_back(std::move(code));
    return out;
  }
  std::vector<std::string> out = country_codes_at(*offset);
  // Longer codes do not fit into the word and are decoded anew each time. For offset 0 and "us"
  // the word is 0x0000000102757300: tag 1, length 2, then the two letters.
  if (out.empty() || (out.size() == 1 && out.front().size() <= 3)) {
    std::uint64_t word = tag;
    if (!out.empty()) {
      const std::string& code = out.front();
      word |= std::uint64_t{code.size()} << 24;
      for (std::size_t i = 0; i < code.size(); ++i)
        word |= std::uint64_t{static_cast<unsigned char>(code[i])} << (16 - 8 * i);
    }
    slot.store(word, std::memory_order_relaxed);
  }
  return out;
}

std::vector<std::string> MmdbReader::country_codes_at(std::uint64_t offset_value) const {
  std::vector<std::string> out;
  const std::optional<std::uint64_t> offset = offset_value;
  const auto data = data_section();
  Decoder d(data);
  if (layout_ == MmdbLayout::MaxMind) {
    // One checking walk over the record that notes where its first
    // "country" value lies; only that small map is read a second time.
    auto country = d.find_checked(*offset, "country");
    // Covers both a record that fails to decode and one without a "country" entry.
    if (!country || !*country) return out;
    auto inner = d.resolve(**country);
    if (!inner || inner->type != kMap) return out;
    const auto iso = find_entry(d, *inner, "iso_code");
    if (!iso) return out;
    auto code = text_at(d, data, *iso);
    if (code && !code->empty()) {
      // Codes are ASCII in practice; the full mapping is for the rest.
      if (std::ranges::all_of(*code, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // Codes of this layout come back in lower case; the two layouts below return them as
        // stored.
        for (char& c : *code)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(std::move(*code));
      } else {
        out.push_back(base::unicode_lower(*code));
      }
    }
    return out;
  }
  {
    // The whole record must decode, as a full lookup would require.
    Decoder check(data);
    if (!check.walk<false>(*offset, 0, nullptr)) return out;
  }
  // The check above used its own Decoder, so `d` still has its full budget here.
  auto top = d.resolve(*offset);
  if (!top) return out;
  switch (layout_) {
    case MmdbLayout::MaxMind: return out;
    case MmdbLayout::SingGeoip: {
      // Gives nothing when the record is not a text.
      auto code = text_at(d, data, *offset);
      if (code && !code->empty()) out.push_back(std::move(*code));
      return out;
    }
    case MmdbLayout::NuvoGeoip: {
      // A record is either a single code or an array of codes.
      if (top->type == kText) {
        if (auto code = text_at(d, data, *offset)) out.push_back(std::move(*code));
        return out;
      }
      if (top->type != kArray) return out;
      std::uint64_t at = top->next;
      for (std::uint64_t i = 0; i < top->size; ++i) {
        if (auto code = text_at(d, data, at)) out.push_back(std::move(*code));
        // Elements that are not text add no code, but they still have to be walked to find where
        // the next one starts.
        auto r = d.walk<false>(at, 1, nullptr);
        if (!r) break;
        at = *r;
      }
      return out;
    }
  }
  return out;
}

}  // namespace vexa::geodata
