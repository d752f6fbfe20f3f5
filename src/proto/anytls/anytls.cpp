/*
 * Encodes and decodes AnyTLS frames and shapes outgoing packets by a padding scheme. On the way
 * in, FrameReader collects bytes and gives back whole frames. On the way out, a scheme parsed from
 * key=value text yields the sizes for a packet number, and the packet's bytes are cut to those
 * sizes or filled up with Waste frames. The current scheme sits behind a mutex as a shared pointer
 * to const data, so it is replaced whole and not edited in place.
 */
#include "proto/anytls/anytls.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "base/md5.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/wire.hpp"

namespace vexa::proto::anytls {

using base::Bytes;
using base::ConstByteSpan;

std::optional<FrameHeader> parse_frame_header(ConstByteSpan bytes) {
  base::WireReader r(bytes);
  auto command = r.u8();
  auto stream_id = r.be32();
  auto length = r.be16();
  // The fields take 1 + 4 + 2 = 7 bytes, and one test after the three reads covers a header cut
  // short at any of them.
  if (!command || !stream_id || !length) return std::nullopt;
  return FrameHeader{*command, *stream_id, *length};
}

bool carries_payload(std::uint8_t command) {
  // The enum has a fixed underlying type, so casting an unknown byte is well defined and lands in
  // default, along with Syn, Fin and the two heartbeats.
  switch (static_cast<FrameCommand>(command)) {
    case FrameCommand::Waste:
    case FrameCommand::Push:
    case FrameCommand::Settings:
    case FrameCommand::Alert:
    case FrameCommand::UpdatePaddingScheme:
    case FrameCommand::SynAck:
    case FrameCommand::ServerSettings: return true;
    default: return false;
  }
}

void append_frame(Bytes& out, FrameCommand command, std::uint32_t stream_id, ConstByteSpan payload) {
  // The length field has 16 bits. A longer payload would go out with a wrong length and put the
  // receiver out of step, so callers must split first, as append_push does.
  assert(payload.size() <= kMaxFramePayload);
  base::WireWriter w(out);
  w.u8(static_cast<std::uint8_t>(command)).be32(stream_id).be16(static_cast<std::uint16_t>(payload.size()));
  w.bytes(payload);
}

Bytes encode_frame(FrameCommand command, std::uint32_t stream_id, ConstByteSpan payload) {
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  append_frame(out, command, stream_id, payload);
  return out;
}

Bytes encode_prologue(const std::array<std::uint8_t, 32>& password_sha256, std::int64_t padding) {
  // A negative padding becomes 0, and the upper limit makes the cast to 16 bits exact. A padding
  // of 30 gives 32 + 2 + 30 = 64 bytes.
  const auto p = static_cast<std::uint16_t>(std::clamp<std::int64_t>(padding, 0, kMaxRecordSize));
  Bytes out;
  out.reserve(password_sha256.size() + 2 + p);
  base::WireWriter(out).bytes(password_sha256).be16(p);
  out.resize(out.size() + p, 0);
  return out;
}

void FrameReader::feed(ConstByteSpan bytes) {
  // Once everything has been read, the buffer can be emptied without moving any bytes.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<FrameReader::Frame> FrameReader::next() {
  const ConstByteSpan rest = ConstByteSpan(buf_).subspan(pos_);
  const auto header = parse_frame_header(rest);
  if (!header) return std::nullopt;
  const std::size_t body = carries_payload(header->command) ? header->length : 0;
  // pos_ has not moved yet, so a partial frame is simply parsed again after the next feed. A Push
  // of length 100 waits for 107 bytes.
  if (rest.size() < kFrameHeaderSize + body) return std::nullopt;
  const auto payload = rest.subspan(kFrameHeaderSize, body);
  // The payload is copied out because the view points into buf_, which the erase below and later
  // feeds change.
  Frame frame{*header, Bytes(payload.begin(), payload.end())};
  pos_ += kFrameHeaderSize + body;
  // Keep the buffer from growing with what has been read.
  if (pos_ >= 4096 && pos_ * 2 >= buf_.size()) {
    // Erasing only when at least half has been read keeps the bytes moved no more than the bytes
    // dropped. With 6000 of 10000 read, 4000 move; with 6000 of 20000 read, nothing happens yet.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return frame;
}

StringMap parse_string_map(ConstByteSpan text) {
  const std::string s = base::utf8_lossy(text);
  StringMap out;
  std::size_t start = 0;
  // The last line needs no LF: end becomes the size, and start then passes it and ends the loop.
  // Empty text or a trailing LF gives one empty line, which has no "=" and is skipped.
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view line(s.data() + start, end - start);
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  // from_chars takes a minus but not a plus; a plus before a minus is no number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "8 " and a "8" followed by CR are refused, as is a number
  // beyond 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<PaddingScheme> PaddingScheme::parse(ConstByteSpan text) {
  PaddingScheme scheme;
  // The hash covers the text as received, before ill-formed UTF-8 is replaced, so it identifies
  // the exact bytes.
  scheme.md5_hex = base::md5_hex(base::md5_digest(text));
  scheme.lines = parse_string_map(text);
  const auto stop = scheme.lines.find("stop");
  if (stop == scheme.lines.end()) return std::nullopt;
  const auto value = parse_signed_decimal(stop->second);
  if (!value) return std::nullopt;
  // Keeps the low 32 bits, so "-1" becomes 4294967295.
  scheme.stop = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
  scheme.text.assign(text.begin(), text.end());
  return scheme;
}

PaddingSchemePtr PaddingHolder::get() const {
  // The lock covers only the copy of the pointer. A caller keeps its scheme alive and unchanged
  // even if set() replaces it meanwhile.
  std::lock_guard lock(mu_);
  return scheme_;
}

void PaddingHolder::set(PaddingSchemePtr scheme) {
  std::lock_guard lock(mu_);
  scheme_ = std::move(scheme);
}

std::shared_ptr<PaddingHolder> PaddingHolder::make_default() {
  auto scheme = PaddingScheme::parse(base::text_bytes(kDefaultPaddingScheme));
  if (!scheme) return nullptr;
  return std::make_shared<PaddingHolder>(std::make_shared<const PaddingScheme>(std::move(*scheme)));
}

std::vector<std::int64_t> record_sizes(const PaddingScheme& scheme, std::uint32_t packet, rt::RuntimeRand& rand) {
  std::vector<std::int64_t> sizes;
  const auto line = scheme.lines.find(std::to_string(packet));
  if (line == scheme.lines.end()) return sizes;
  for (const std::string_view item : base::split(line->second, ',')) {
    const auto parts = base::split(item, '-');
    // Items that are neither a pair nor "c" are skipped without failing the line. "-5-10" splits
    // into three parts and is dropped too.
    if (parts.size() != 2) {
      if (item == "c") sizes.push_back(kCheckMark);
      continue;
    }
    const auto a = parse_signed_decimal(parts[0]);
    const auto b = parse_signed_decimal(parts[1]);
    if (!a || !b) continue;
    // The bounds may come in either order, and both are cut before the draw: "70000-500" is
    // treated as 500 to 65535.
    const std::int64_t lo = std::min(std::min(*a, *b), kMaxRecordSize);
    const std::int64_t hi = std::min(std::max(*a, *b), kMaxRecordSize);
    if (lo <= 0) continue;
    // Equal bounds, as in "9-9", are taken directly, so intn is only asked for a positive range.
    sizes.push_back(lo == hi ? lo : lo + rand.intn(hi - lo));
  }
  return sizes;
}

std::vector<Bytes> build_padded_records(Bytes data, const std::vector<std::int64_t>& sizes) {
  std::vector<Bytes> records;
  std::size_t padding_spent = 0;
  // One block of zeros, as long as the largest payload, serves every Waste frame below.
  const Bytes zeros(kMaxFramePayload, 0);
  const auto waste = [&](Bytes& out, std::size_t payload) {
    append_frame(out, FrameCommand::Waste, 0, ConstByteSpan(zeros).first(payload));
    padding_spent += kFrameHeaderSize + payload;
  };
  std::size_t at = 0;  // data before `at` has gone out
  for (const std::int64_t s : sizes) {
    const std::size_t left = data.size() - at;
    // A check mark ends the packet once its data is out; otherwise the following sizes would
    // become records of pure padding. With sizes 450, mark, 700, data of 300 bytes gives one
    // record and data of 600 gives two.
    if (s == kCheckMark) {
      if (left == 0) break;
      continue;
    }
    const std::size_t l = std::min<std::uint64_t>(static_cast<std::uint32_t>(s), kMaxRecordSize);
    // The cut may fall inside a frame. That does no harm, since FrameReader joins the pieces
    // again.
    if (l < left) {
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(at);
      records.emplace_back(from, from + static_cast<std::ptrdiff_t>(l));
      at += l;
    } else if (left == 0) {
      // In a record of pure padding the size counts only the Waste payload, so 500 makes 507
      // bytes. All of them count towards the packet's padding limit.
      if (padding_spent + kFrameHeaderSize + l > kMaxPacketPadding) break;
      Bytes record;
      record.reserve(kFrameHeaderSize + l);
      waste(record, l);
      records.push_back(std::move(record));
    } else {
      Bytes record = at == 0 ? std::move(data) : Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
      const std::size_t pad = l - left;
      // Here the size counts the whole record, Waste header included. With 100 bytes left and size
      // 250, pad is 150: a 7-byte header and 143 zeros. A gap of 7 or less has no room for a
      // header and a payload, so the record stays short.
      if (pad > kFrameHeaderSize && padding_spent + pad <= kMaxPacketPadding) waste(record, pad - kFrameHeaderSize);
      records.push_back(std::move(record));
      // Marks the data as used up, so that left is 0 for the sizes still to come and the tail
      // below is not sent again.
      data.clear();
      at = 0;
    }
  }
  if (at < data.size()) {
    records.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  }
  return records;
}

std::string client_settings_text(std::string_view padding_md5) {
  // The hash comes last and without an LF, which parse_string_map accepts as a final line.
  std::string text = "v=2\nclient=pelzan/1.19.11\npadding-md5=";
  text += padding_md5;
  return text;
}

}  // namespace vexa::proto::anytls
