/*
 * Checks record headers, stores received bytes and finds whole handshake messages among them.
 * RecordReadBuffer owns the storage, and HandshakeDeframer keeps only offsets into its filled
 * part. Whoever discards bytes from the buffer must therefore rebase the deframer by the same
 * count. Plaintext enters through input_message, coalesce then joins split messages, and
 * pop_complete hands them out in order.
 */
#include "tls/record/deframer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/wire.hpp"

namespace vexa::tls::record {

using codec::ContentType;
using codec::InvalidMessage;
using codec::ProtocolVersion;

// Each field is judged as soon as it is read, so a bad type is refused from a single byte.
// TooShort is the one result that more bytes can change.
std::expected<RecordHeader, HeaderError> read_record_header(base::ConstByteSpan bytes) {
  base::WireReader r(bytes);
  auto typ = r.u8();
  if (!typ) return std::unexpected(HeaderError::TooShort);
  if (*typ < codec::code_of(ContentType::ChangeCipherSpec) || *typ > codec::code_of(ContentType::Heartbeat)) {
    return std::unexpected(HeaderError::UnknownContentType);
  }
  auto version = r.be16();
  if (!version) return std::unexpected(HeaderError::TooShort);
  const auto v = codec::from_code<ProtocolVersion>(*version);
  // Any 0x03XX passes: peers put odd minor versions in record headers.
  if (!codec::is_known(v) && (*version >> 8) != 0x03) return std::unexpected(HeaderError::UnknownProtocolVersion);
  auto len = r.be16();
  if (!len) return std::unexpected(HeaderError::TooShort);
  const auto t = codec::from_code<ContentType>(*typ);
  // Empty application data is allowed; an empty record of another type is not.
  if (*len == 0 && t != ContentType::ApplicationData) return std::unexpected(HeaderError::EmptyPayload);
  // A length of 18,431 passes and 18,432 is refused.
  if (*len >= kMaxRecordPayload) return std::unexpected(HeaderError::TooLarge);
  return RecordHeader{t, v, *len};
}

InvalidMessage header_error_detail(HeaderError error) {
  switch (error) {
    case HeaderError::EmptyPayload: return InvalidMessage::Kind::InvalidEmptyPayload;
    case HeaderError::TooLarge: return InvalidMessage::Kind::MessageTooLarge;
    case HeaderError::UnknownContentType: return InvalidMessage::Kind::InvalidContentType;
    case HeaderError::UnknownProtocolVersion: return InvalidMessage::Kind::UnknownProtocolVersion;
    case HeaderError::TooShort: break;
  }
  return InvalidMessage::Kind::MessageTooShort;
}

IoResult RecordReadBuffer::read(TransportReader& transport, bool joining_handshake) {
  auto room = prepare_read(joining_handshake);
  if (!room) return std::unexpected(std::move(room.error()));
  auto n = transport.read(*room);
  if (n) commit(*n);
  return n;
}

// The offsets are zeroed in the source so that it counts as empty once its storage is gone.
RecordReadBuffer::RecordReadBuffer(RecordReadBuffer&& other) noexcept
    : buf_(std::move(other.buf_)), start_(std::exchange(other.start_, 0)), end_(std::exchange(other.end_, 0)) {}

RecordReadBuffer& RecordReadBuffer::operator=(RecordReadBuffer&& other) noexcept {
  if (this != &other) {
    // The storage held so far goes back to the pool before it is replaced; the self check keeps
    // the buffer from giving away its own bytes.
    give_back();
    buf_ = std::move(other.buf_);
    start_ = std::exchange(other.start_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

RecordReadBuffer::~RecordReadBuffer() { give_back(); }

void RecordReadBuffer::give_back() {
  base::buf::release(std::move(buf_));
  // Leaves a size of 0, which makes the next prepare_read fetch storage again.
  buf_ = base::Bytes();
}

void RecordReadBuffer::release_if_empty() {
  if (start_ != end_) return;
  give_back();
  start_ = end_ = 0;
}

// `size` must be at least used(). The copy comes before give_back, while the old storage is still
// owned.
void RecordReadBuffer::move_to(std::size_t size) {
  const std::size_t held = used();
  // Pooled storage is not cleared: every byte read is written first.
  base::Bytes next = base::buf::acquire(size);
  if (held > 0) std::memcpy(next.data(), buf_.data() + start_, held);
  give_back();
  buf_ = std::move(next);
  start_ = 0;
  end_ = held;
}

// Applies to sizes from 4,097 to 18,437 bytes: a 16,406-byte buffer goes back, while 4,096 and the
// streaming 65,536 stay.
void RecordReadBuffer::release_wide_if_empty() {
  // A streaming room stays: the next read, likely at once, takes it again.
  if (buf_.size() > kReadStep && buf_.size() <= kMaxRecordLen) release_if_empty();
}

// Joining a handshake message takes precedence over streaming. With 4,096 bytes held and
// record_end at 16,406, the storage grows to 16,406 and 12,310 bytes are free to read into.
std::expected<base::ByteSpan, base::IoError> RecordReadBuffer::prepare_read(bool joining_handshake, bool streaming,
                                                                            std::size_t record_end) {
  const bool bulk = streaming && !joining_handshake;
  const std::size_t limit = joining_handshake ? kMaxJoiningBuffer : bulk ? kStreamingReadLen : kMaxRecordLen;
  const std::size_t held = used();
  if (held >= limit) {
    return std::unexpected(base::IoError::with_message(base::IoErrorKind::InvalidData, "message buffer full"));
  }
  const std::size_t wanted = bulk ? limit : std::min(limit, std::max(held + kReadStep, record_end));
  // Storage is replaced when it is too small, when it is left over from a larger limit, or when it
  // is empty and of another size, where the change costs no copy.
  if (buf_.size() < wanted || (!bulk && buf_.size() > limit) || (held == 0 && buf_.size() != wanted)) {
    move_to(wanted);
  } else if (buf_.size() - end_ < wanted - held) {
    // What is left is at most a record cut by the last read.
    if (held > 0) std::memmove(buf_.data(), buf_.data() + start_, held);
    // For example, 1,000 bytes at offset 5,000 of an 8,192-byte buffer leave 2,192 free, less than
    // a step; after the slide 7,192 are free.
    start_ = 0;
    end_ = held;
  }
  // This is never empty, because both terms are above zero here. Connection relies on that, as it
  // reads an empty room as the end of input.
  return base::ByteSpan(buf_).subspan(end_, std::min(buf_.size() - end_, limit - held));
}

void RecordReadBuffer::discard(std::size_t n) {
  start_ += std::min(n, used());
  if (start_ == end_) start_ = end_ = 0;
}

// Cuts [start, end) into messages; only the last can be incomplete. For 20 bytes at 100 whose
// first header declares 6, the spans are [100, 110) and [110, 120), the second incomplete if it
// declares 50.
void HandshakeDeframer::dissect(base::ConstByteSpan buffer, std::size_t start, std::size_t end, ProtocolVersion version,
                                std::vector<HandshakeSpan>& out) const {
  while (start < end) {
    const std::size_t left = end - start;
    if (left < 4) {
      out.push_back(HandshakeSpan{version, std::nullopt, start, end});
      return;
    }
    const std::uint32_t body = base::wire::load_be24(buffer.subspan(start + 1));
    const std::size_t take = 4 + std::min<std::size_t>(body, left - 4);
    out.push_back(HandshakeSpan{version, body, start, start + take});
    start += take;
  }
}

void HandshakeDeframer::input_message(base::ConstByteSpan buffer, std::size_t start, std::size_t end,
                                      ProtocolVersion version) {
  if (start == end) return;
  // These bytes continue a message, so their front is not a header and must not be parsed as one.
  if (!spans_.empty() && !spans_.back().complete()) {
    // The rest of the message before it; coalesce joins them.
    spans_.push_back(HandshakeSpan{version, std::nullopt, start, end});
    return;
  }
  dissect(buffer, start, end, version, spans_);
}

codec::DecodeResult<> HandshakeDeframer::coalesce(base::ByteSpan buffer) {
  // Take a at [5, 105) declaring 200 and b at [110, 260). The bytes of b move down to 105, over
  // the record header between them, and [5, 255) is cut again: a whole message [5, 209) and the
  // beginning of the next, [209, 255). Both spans are copied first because erase invalidates the
  // iterators.
  for (;;) {
    auto incomplete = std::ranges::find_if(spans_, [](const HandshakeSpan& s) { return !s.complete(); });
    if (incomplete == spans_.end() || std::next(incomplete) == spans_.end()) break;
    const HandshakeSpan a = *incomplete;
    const HandshakeSpan b = *std::next(incomplete);
    std::memmove(buffer.data() + a.end, buffer.data() + b.start, b.end - b.start);
    const auto at = spans_.erase(incomplete, std::next(incomplete, 2));
    std::vector<HandshakeSpan> joined;
    dissect(buffer, a.start, a.end + (b.end - b.start), a.version, joined);
    spans_.insert(at, joined.begin(), joined.end());
  }
  // Incomplete messages are checked too, so an oversize one is refused once its header is known
  // and not after its body has been buffered.
  for (const HandshakeSpan& s : spans_) {
    if (s.declared_len && *s.declared_len > kMaxHandshakeBody) {
      return std::unexpected(InvalidMessage(InvalidMessage::Kind::HandshakePayloadTooLarge));
    }
  }
  return {};
}

// Only the span is removed. The bytes stay in the buffer, and the caller must use them before it
// discards.
std::optional<HandshakeSpan> HandshakeDeframer::pop_complete() {
  if (!has_complete()) return std::nullopt;
  const HandshakeSpan front = spans_.front();
  spans_.erase(spans_.begin());
  return front;
}

// True also with no spans at all, which is the usual case between messages.
bool HandshakeDeframer::aligned() const {
  return std::ranges::all_of(spans_, [](const HandshakeSpan& s) { return s.complete(); });
}

// n must not exceed front_start(), or the unsigned offsets would wrap.
void HandshakeDeframer::rebase(std::size_t n) {
  for (HandshakeSpan& s : spans_) {
    s.start -= n;
    s.end -= n;
  }
}

}  // namespace vexa::tls::record
