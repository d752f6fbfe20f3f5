#include "routing/mrs.hpp"

#include "base/wire.hpp"
#include "routing/arrival_growth.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace vexa::routing {

namespace {

using Fail = std::unexpected<std::string>;

class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  std::expected<void, std::string> bytes(std::span<std::uint8_t> out) {
    auto r = source_.read_exact(out);
    if (!r) return Fail("mrs read: " + r.error());
    return {};
  }
  std::expected<std::uint64_t, std::string> u64() {
    std::array<std::uint8_t, 8> b;
    if (auto r = bytes(b); !r) return Fail(r.error());
    return base::wire::load_be64(b);
  }
  std::expected<std::uint8_t, std::string> u8() {
    std::array<std::uint8_t, 1> b;
    if (auto r = bytes(b); !r) return Fail(r.error());
    return b[0];
  }
  std::expected<void, std::string> skip(std::uint64_t n) {
    std::array<std::uint8_t, 4096> buffer;
    while (n > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
      if (auto r = bytes(std::span(buffer).first(piece)); !r) return r;
      n -= piece;
    }
    return {};
  }
  // A word count of 1 .. 2^32-1, then the words. They are read in pieces
  // and the vector grows as they arrive, so a damaged count allocates
  // little ahead of the data; an honest one ends without slack. Up to
  // `backed` words, a count the data already read vouches for, are taken
  // at once.
  std::expected<std::vector<std::uint64_t>, std::string> u64_vector(std::uint64_t backed = 0) {
    auto n = u64();
    if (!n) return Fail(n.error());
    if (*n == 0 || *n >= (std::uint64_t{1} << 32)) return Fail("length is invalid");
    std::vector<std::uint64_t> words;
    words.reserve(static_cast<std::size_t>(std::min(*n, backed)));
    std::array<std::uint8_t, 4096> piece;
    for (std::uint64_t left = *n; left > 0;) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size() / 8));
      if (auto r = bytes(std::span(piece).first(8 * count)); !r) return Fail(r.error());
      reserve_arriving(words, count, *n);
      for (std::size_t i = 0; i < count; ++i) {
        words.push_back(base::wire::load_be64(std::span(piece).subspan(8 * i)));
      }
      left -= count;
    }
    return words;
  }

 private:
  ByteSource& source_;
};

std::uint32_t header_count(std::uint64_t raw) {
  const auto v = static_cast<std::int64_t>(raw);
  return v >= 0 && v <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(v) : 0;
}

}  // namespace

std::expected<void, std::string> SpanSource::read_exact(std::span<std::uint8_t> out) {
  if (bytes_.size() < out.size()) return Fail("unexpected end of data");
  std::memcpy(out.data(), bytes_.data(), out.size());
  bytes_ = bytes_.subspan(out.size());
  return {};
}

std::expected<MrsContent, std::string> read_mrs_body(ByteSource& source, std::uint8_t behavior) {
  Reader in(source);
  std::array<std::uint8_t, 4> magic;
  if (auto r = in.bytes(magic); !r) return Fail(r.error());
  const std::uint32_t m = base::wire::load_be32(magic);
  if (m != kMrsMagic) return Fail("invalid MrsMagic bytes");
  auto kind = in.u8();
  if (!kind) return Fail(kind.error());
  if (*kind != behavior) return Fail("invalid behavior");
  auto count = in.u64();
  if (!count) return Fail(count.error());
  auto extra = in.u64();
  if (!extra) return Fail(extra.error());
  if (static_cast<std::int64_t>(*extra) < 0) return Fail("length is invalid");
  if (auto r = in.skip(*extra); !r) return Fail(r.error());
  auto version = in.u8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");

  if (behavior == 0) {
    auto leaves = in.u64_vector();
    if (!leaves) return Fail(leaves.error());
    // The bitmap holds a 1 bit for each node and a 0 bit for each edge, the
    // leaves a bit for each node up to the last leaf, which is nearly always
    // one of the last nodes.
    auto bitmap = in.u64_vector(2 * static_cast<std::uint64_t>(leaves->size()) + 1);
    if (!bitmap) return Fail(bitmap.error());
    auto length = in.u64();
    if (!length) return Fail(length.error());
    if (*length == 0 || *length >= (std::uint64_t{1} << 31)) return Fail("length is invalid");
    // Read in pieces and packed as they arrive: a length the data does not
    // back fails on the read, not on one huge allocation. There is a label
    // for each 0 bit of the bitmap, so a length within its 0 bits is backed
    // by bytes that did arrive, and is taken at once.
    std::uint64_t zero_bits = 0;
    for (const std::uint64_t word : *bitmap) zero_bits += 64 - static_cast<unsigned>(std::popcount(word));
    DomainSet::LabelPacker labels(*length, *length <= zero_bits);
    std::array<std::uint8_t, 4096> piece;
    for (std::uint64_t left = *length; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (auto r = in.bytes(std::span(piece).first(n)); !r) return Fail(r.error());
      labels.push(std::span<const std::uint8_t>(piece).first(n));
      left -= n;
    }
    return MrsDomain{DomainSet::from_packed(std::move(*leaves), std::move(*bitmap), std::move(labels)),
                     header_count(*count)};
  }

  auto ranges = in.u64();
  if (!ranges) return Fail(ranges.error());
  if (static_cast<std::int64_t>(*ranges) <= 0) return Fail("length is invalid");
  IpCidrSet set;
  for (std::uint64_t i = 0; i < *ranges; ++i) {
    std::array<std::uint8_t, 16> from;
    std::array<std::uint8_t, 16> to;
    if (auto r = in.bytes(from); !r) return Fail(r.error());
    if (auto r = in.bytes(to); !r) return Fail(r.error());
    const auto a = base::IpAddr::v6(from);
    const auto b = base::IpAddr::v6(to);
    if (a.is_v4_mapped() && b.is_v4_mapped()) {
      const auto v4 = [](const std::array<std::uint8_t, 16>& x) {
        return base::wire::load_be32(std::span(x).subspan(12));
      };
      set.add_v4_range(v4(from), v4(to));
    } else {
      set.add_v6_range(v6_number(a), v6_number(b));
    }
  }
  return MrsIpCidr{std::move(set), header_count(*count)};
}

}  // namespace vexa::routing
