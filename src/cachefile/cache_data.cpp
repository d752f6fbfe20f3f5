#include "cachefile/cache_data.hpp"

#include <algorithm>
#include <new>
#include <string_view>

namespace vexa::cachefile {

namespace {

using msgpack::Decoded;
using msgpack::DecodeError;
using msgpack::DecodeErrorKind;
using msgpack::MsgpackReader;
using msgpack::MsgpackWriter;

// What a map header may reserve before its entries are really there.
constexpr std::size_t kEtagReserveCap = 18724;
constexpr std::size_t kMapReserveCap = 43690;

constexpr std::string_view kCacheFields[] = {"etag", "subscription_info", "fakeip", "fakeip6", "selected"};
constexpr std::string_view kEtagFields[] = {"hash", "etag", "time_unix"};

void write_text_map(MsgpackWriter& w, const TextMap& map) {
  w.write_map_len(static_cast<std::uint32_t>(map.size()));
  for (const auto& [k, v] : map) {
    w.write_str(k);
    w.write_str(v);
  }
}

// The record's header and the maps before the fake-IP tables.
void write_head(MsgpackWriter& w, const CacheData& d) {
  w.write_array_len(5);
  w.write_map_len(static_cast<std::uint32_t>(d.etag.size()));
  for (const auto& [url, e] : d.etag) {
    w.write_str(url);
    w.write_array_len(3);
    w.write_byte_array(e.hash);
    w.write_str(e.etag);
    w.write_sint(e.time_unix);
  }
  write_text_map(w, d.subscription_info);
}

// The maps after the fake-IP tables.
void write_tail(MsgpackWriter& w, const CacheData& d) { write_text_map(w, d.selected); }

// The most a table entry's two byte arrays take: a 5-byte header and two
// bytes per stored byte each.
constexpr std::size_t entry_bound(std::size_t key_and_value_bytes) { return 10 + 2 * key_and_value_bytes; }

// The most a fake-IP table takes, from its running totals rather than a walk
// over every entry (a cache miss each).
std::size_t table_bound(const ByteMap& t) { return 5 + 10 * t.size() + 2 * t.payload_bytes(); }

// Hands the writer's content to the sink when n more bytes would take it
// past a piece, so that a writer sized to a piece never grows. False when
// the sink refused it.
bool make_room(MsgpackWriter& w, std::size_t n, const PieceSink& sink) {
  if (w.size() + n <= RecordImage::kPieceBytes || w.size() == 0) return true;
  const bool ok = sink(w.bytes());
  w.clear();
  return ok;
}

// A fake-IP table (a ByteMap, or a frozen view of one), handed on piece by
// piece.
template <class Table>
bool write_table(MsgpackWriter& w, const Table& table, const PieceSink& sink) {
  bool ok = make_room(w, 5, sink);
  if (!ok) return false;
  w.write_map_len(static_cast<std::uint32_t>(table.size()));
  table.for_each([&](ByteView k, ByteView v) {
    if (!ok) return;
    ok = make_room(w, entry_bound(k.size() + v.size()), sink);
    if (!ok) return;
    w.write_byte_array(k);
    w.write_byte_array(v);
  });
  return ok;
}

// Reads a map header, then `entry()` once per announced entry.
template <class Reserve, class Entry>
Decoded<void> read_map(MsgpackReader& r, Reserve&& reserve, Entry&& entry) {
  auto n = r.enter_map();
  if (!n) return std::unexpected(n.error());
  reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (auto e = entry(); !e) return e;
  }
  r.leave();
  return {};
}

Decoded<void> read_text_map(MsgpackReader& r, TextMap& out) {
  return read_map(
      r, [&](std::uint32_t n) { out.reserve(std::min<std::size_t>(n, kMapReserveCap)); },
      [&]() -> Decoded<void> {
        auto k = r.read_text();
        if (!k) return std::unexpected(k.error());
        auto v = r.read_text();
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(std::string(*k), std::string(*v));
        return {};
      });
}

Decoded<void> read_byte_map(MsgpackReader& r, ByteMap& out) {
  return read_map(
      r, [&](std::uint32_t n) { out.reserve(std::min<std::size_t>(n, kMapReserveCap)); },
      [&]() -> Decoded<void> {
        auto k = r.read_byte_string();
        if (!k) return std::unexpected(k.error());
        auto v = r.read_byte_string();
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(*k, *v);
        return {};
      });
}

Decoded<EtagWithHash> read_etag_record(MsgpackReader& r) {
  const std::size_t at = r.position();
  EtagWithHash out;
  auto present = r.read_record(kEtagFields, [&](std::size_t field) -> Decoded<void> {
    switch (field) {
      case 0: {
        auto h = r.read_fixed16();
        if (!h) return std::unexpected(h.error());
        out.hash = *h;
        return {};
      }
      case 1: {
        auto t = r.read_text();
        if (!t) return std::unexpected(t.error());
        out.etag.assign(*t);
        return {};
      }
      default: {
        auto v = r.read_i64();
        if (!v) return std::unexpected(v.error());
        out.time_unix = *v;
        return {};
      }
    }
  });
  if (!present) return std::unexpected(present.error());
  // All three fields are required, in either form.
  if (*present != 0b111) return std::unexpected(DecodeError{DecodeErrorKind::MissingField, at});
  return out;
}

Decoded<void> read_etag_map(MsgpackReader& r, std::unordered_map<std::string, EtagWithHash>& out) {
  return read_map(
      r, [&](std::uint32_t n) { out.reserve(std::min<std::size_t>(n, kEtagReserveCap)); },
      [&]() -> Decoded<void> {
        auto k = r.read_text();
        if (!k) return std::unexpected(k.error());
        auto v = read_etag_record(r);
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(std::string(*k), std::move(*v));
        return {};
      });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> CacheData::encode() const {
  try {
    // At most two bytes per stored byte plus the headers, reserved once and
    // sized from the tables' running totals rather than a walk over every
    // entry (a cache miss each). Pages of it that the bytes never reach are
    // never touched.
    std::size_t bound = 64;
    for (const ByteMap* t : {&fakeip, &fakeip6}) bound += table_bound(*t);
    std::vector<std::uint8_t> out;
    out.reserve(bound);
    const PieceSink append = [&out](msgpack::Bytes piece) {
      out.insert(out.end(), piece.begin(), piece.end());
      return true;
    };
    MsgpackWriter w;
    w.reserve(std::min(bound, RecordImage::kPieceBytes));
    write_head(w, *this);
    write_table(w, fakeip, append);
    write_table(w, fakeip6, append);
    write_tail(w, *this);
    append(w.bytes());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

Decoded<CacheData> CacheData::decode(msgpack::Bytes bytes) {
  MsgpackReader r(bytes);
  CacheData d;
  auto present = r.read_record(kCacheFields, [&](std::size_t field) -> Decoded<void> {
    switch (field) {
      case 0: return read_etag_map(r, d.etag);
      case 1: return read_text_map(r, d.subscription_info);
      case 2: return read_byte_map(r, d.fakeip);
      case 3: return read_byte_map(r, d.fakeip6);
      default: return read_text_map(r, d.selected);
    }
  });
  if (!present) return std::unexpected(present.error());
  return d;
}

RecordImage::Room RecordImage::room_for(const CacheData& d) { return {d.fakeip.size(), d.fakeip6.size()}; }

void RecordImage::reserve(Room room) {
  // Some slack for the entries added before the capture takes the lock.
  const auto with_slack = [](std::size_t n) { return n + n / 16 + 64; };
  fakeip_.reserve(with_slack(room.fakeip));
  fakeip6_.reserve(with_slack(room.fakeip6));
}

std::expected<void, std::string> RecordImage::capture(CacheData& d) {
  try {
    head_.clear();
    write_head(head_, d);
    d.fakeip.freeze(fakeip_);
    d.fakeip6.freeze(fakeip6_);
    tail_.clear();
    write_tail(tail_, d);
    bound_ = head_.size() + table_bound(d.fakeip) + table_bound(d.fakeip6) + tail_.size();
    return {};
  } catch (const std::bad_alloc&) {
    release();
    return std::unexpected("out of memory");
  }
}

std::expected<bool, std::string> RecordImage::write(const PieceSink& sink) {
  try {
    piece_.clear();
    // Sized once: a record smaller than a piece gets no more than it needs.
    piece_.reserve(std::min(bound_, kPieceBytes));
    piece_.write_raw(head_.bytes());
    const bool ok = write_table(piece_, fakeip_, sink) && write_table(piece_, fakeip6_, sink);
    if (!ok || !make_room(piece_, tail_.size(), sink)) return false;
    piece_.write_raw(tail_.bytes());
    return sink(piece_.bytes());
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

void RecordImage::release() {
  fakeip_.end();
  fakeip6_.end();
}

}  // namespace vexa::cachefile
