// A small MaxMind DB writer for images the Debian writer cannot make:
// damaged metadata, repeated markers, deep nesting and pointer loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::geodata::test {

using Bytes = std::vector<std::uint8_t>;

// Value encoders; each appends to `out` and returns it for chaining.
inline Bytes& control(Bytes& out, unsigned type, std::uint64_t size) {
  // The type goes in the top three bits of the first byte. Types above 7 leave those bits zero and
  // put type - 7 in a second byte, which comes before any size bytes: an array (11) of 3 becomes
  // 03 04.
  const unsigned t = type <= 7 ? type : 0;
  auto put = [&](unsigned low) {
    out.push_back(static_cast<std::uint8_t>(t << 5 | low));
    if (type > 7) out.push_back(static_cast<std::uint8_t>(type - 7));
  };
  // Sizes below 29 fit in the low five bits. The values 29, 30 and 31 announce one, two or three
  // further bytes holding the size less 29, 285 or 65821, so 1000 is stored as 715, bytes 02 CB.
  if (size < 29) {
    put(static_cast<unsigned>(size));
  } else if (size < 285) {
    put(29);
    out.push_back(static_cast<std::uint8_t>(size - 29));
  } else if (size < 65821) {
    put(30);
    out.push_back(static_cast<std::uint8_t>((size - 285) >> 8));
    out.push_back(static_cast<std::uint8_t>(size - 285));
  } else {
    put(31);
    // Three bytes are kept, so 70000 is written as 4179, bytes 00 10 53; a remainder of 2^24 or
    // more would lose its top bits.
    const std::uint64_t n = size - 65821;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

inline Bytes& text(Bytes& out, std::string_view s) {
  control(out, 2, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Writes the value big-endian in as few bytes as it needs: 256 becomes 01 00, and 0 has no payload
// at all. The type is not checked against the value's width, so the caller must pick one that is
// wide enough.
inline Bytes& uint(Bytes& out, std::uint64_t v, unsigned type = 6) {
  Bytes be;
  for (; v != 0; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v));
  control(out, type, be.size());
  out.insert(out.end(), be.begin(), be.end());
  return out;
}

// Writes the header and nothing else. The caller must append a key and a value for each pair
// counted; a wrong count makes the decoder run on into the bytes that follow.
inline Bytes& map(Bytes& out, std::uint64_t pairs) { return control(out, 7, pairs); }
inline Bytes& array(Bytes& out, std::uint64_t n) { return control(out, 11, n); }

// A four-byte pointer (size bits 0b11000).
inline Bytes& pointer(Bytes& out, std::uint32_t target) {
  out.push_back(1 << 5 | 0x18);
  // The target is written big-endian as it is, counted from the start of the data section: 40
  // becomes 38 00 00 00 28.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(target >> s));
  return out;
}

inline const Bytes& marker() {
  static const Bytes m = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
  return m;
}

// The defaults describe a valid header for an empty tree, so a test changes just the field it
// wants to damage.
struct Meta {
  std::uint64_t node_count = 0;
  std::uint64_t record_size = 24;
  std::uint64_t ip_version = 4;
  std::string database_type = "Test-Country";
  bool with_type = true;
};

inline Bytes metadata(const Meta& m) {
  Bytes out;
  // The pair count has to follow with_type; left at 4 without the type, the map would promise a
  // pair that is not there.
  map(out, m.with_type ? 4 : 3);
  text(out, "node_count");
  uint(out, m.node_count);
  text(out, "record_size");
  uint(out, m.record_size, 5);
  text(out, "ip_version");
  uint(out, m.ip_version, 5);
  if (m.with_type) {
    text(out, "database_type");
    text(out, m.database_type);
  }
  return out;
}

// 24-bit records; a record value >= node_count + 16 points into the data
// section at value - node_count - 16.
struct Image {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nodes;
  Bytes data;
  Meta meta;

  std::uint32_t data_at(std::uint32_t offset) const { return static_cast<std::uint32_t>(nodes.size()) + 16 + offset; }
  std::uint32_t empty() const { return static_cast<std::uint32_t>(nodes.size()); }

  // Lays out the tree, 16 zero separator bytes, the data, the marker and the metadata, in that
  // order. Records are written as three bytes whatever meta.record_size says.
  Bytes bytes() const {
    Bytes out;
    for (const auto& [l, r] : nodes)
      for (const std::uint32_t v : {l, r})
        for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), marker().begin(), marker().end());
    Meta m = meta;
    // The count is taken from the nodes, so a node_count set in meta has no effect here; damaged
    // counts have to be built through metadata() directly.
    m.node_count = nodes.size();
    const Bytes md = metadata(m);
    out.insert(out.end(), md.begin(), md.end());
    return out;
  }
};

// A v4 tree of one node: addresses below 128.0.0.0 reach the value at data
// offset 0, the others have no record.
inline Image one_record(Bytes value, std::string database_type = "Test-Country") {
  Image img;
  img.nodes = {{1 + 16 + 0, 1}};
  img.data = std::move(value);
  img.meta.database_type = std::move(database_type);
  return img;
}

// Builds a map with the key country, holding a map with the key iso_code. The inner map starts at
// byte 9, and a two-letter code gives 22 bytes in total; tests rely on both offsets.
inline Bytes country(std::string_view iso) {
  Bytes v;
  map(v, 1);
  text(v, "country");
  map(v, 1);
  text(v, "iso_code");
  text(v, iso);
  return v;
}

}  // namespace vexa::geodata::test
