// Received bytes into records and whole handshake messages: the bounded
// receive buffer, the record header check and the joining of handshake
// messages split over records or packed several to one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/reader.hpp"
#include "tls/keys/record.hpp"
#include "tls/record/transport.hpp"

namespace vexa::tls::record {

// The largest payload a record may announce is one below this.
inline constexpr std::size_t kMaxRecordPayload = 18432;
// The largest protected record, header included.
inline constexpr std::size_t kMaxRecordLen = keys::kRecordHeaderLen + kMaxRecordPayload;
inline constexpr std::size_t kMaxJoiningBuffer = 65535;
inline constexpr std::size_t kMaxHandshakeBody = 65535;
inline constexpr std::size_t kReadStep = 4096;
// The room of one read while records stream in: several records, so that a
// busy connection pays one read for them.
inline constexpr std::size_t kStreamingReadLen = 65536;

struct RecordHeader {
  codec::ContentType typ;
  codec::ProtocolVersion version;
  std::size_t len;
};

enum class HeaderError : std::uint8_t { TooShort, EmptyPayload, TooLarge, UnknownContentType, UnknownProtocolVersion };

// Checks the five header bytes at the front of `bytes`, in wire order, so
// that an oversize record is refused before its body arrives.
std::expected<RecordHeader, HeaderError> read_record_header(base::ConstByteSpan bytes);
// The decode error a refused header becomes (TooShort only means "wait").
codec::InvalidMessage header_error_detail(HeaderError error);

// Bytes from the transport waiting to be processed. It grows in 4 KiB
// steps while data arrives faster than it is processed and shrinks back
// once it is drained. Its storage comes from the buffer pool and is given
// back whenever it empties; dropping processed bytes moves nothing.
class RecordReadBuffer {
 public:
  RecordReadBuffer() = default;
  RecordReadBuffer(RecordReadBuffer&& other) noexcept;
  RecordReadBuffer& operator=(RecordReadBuffer&& other) noexcept;
  ~RecordReadBuffer();

  // One read from the transport; `joining_handshake` raises the limit to
  // hold a large handshake message.
  IoResult read(TransportReader& transport, bool joining_handshake);
  // The same in two steps, for a transport that reads later: the free part
  // to read into (or "message buffer full"), then the count that arrived.
  // `streaming` (the transport holds more than the last read took) opens
  // kStreamingReadLen at once; the next read without it shrinks back.
  // `record_end`, where the record whose header is in hand ends (counted
  // from the first buffered byte), widens a read step to take that record
  // whole: only a record that announced its size costs more room than a
  // step. The buffered bytes may move: spans into them end here.
  std::expected<base::ByteSpan, base::IoError> prepare_read(bool joining_handshake, bool streaming = false,
                                                            std::size_t record_end = 0);
  void commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }
  // Frees the storage when nothing is buffered: an idle connection keeps
  // none while it waits for its peer.
  void release_if_empty();
  // Frees storage wider than a read step, up to a whole record's, once
  // nothing is buffered: the room a large record took goes back as soon as
  // the record is consumed.
  void release_wide_if_empty();
  base::ByteSpan filled() { return base::ByteSpan(buf_).subspan(start_, end_ - start_); }
  std::size_t used() const { return end_ - start_; }
  std::size_t allocated() const { return buf_.size(); }
  // Drops the first n bytes; the rest stay where they are.
  void discard(std::size_t n);

 private:
  // Storage of `size` bytes with the buffered bytes at its front.
  void move_to(std::size_t size);
  void give_back();

  base::Bytes buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A handshake message found in the receive buffer: offsets, header
// included.
struct HandshakeSpan {
  codec::ProtocolVersion version;
  std::optional<std::uint32_t> declared_len;  // absent while the header is incomplete
  std::size_t start;
  std::size_t end;
  bool complete() const { return declared_len && end - start == *declared_len + 4; }
};

class HandshakeDeframer {
 public:
  // A handshake record's plaintext at [start, end) of `buffer`.
  void input_message(base::ConstByteSpan buffer, std::size_t start, std::size_t end, codec::ProtocolVersion version);
  // Joins each incomplete message with the bytes of the next record,
  // moving them within the buffer; HandshakePayloadTooLarge for a header
  // announcing more than 65,535 bytes.
  codec::DecodeResult<> coalesce(base::ByteSpan buffer);
  // The front message once it is whole.
  std::optional<HandshakeSpan> pop_complete();

  bool empty() const { return spans_.empty(); }
  bool aligned() const;
  bool has_complete() const { return !spans_.empty() && spans_.front().complete(); }
  // Where the oldest byte still needed lies.
  std::size_t front_start() const { return spans_.front().start; }
  // The buffer dropped its first n bytes.
  void rebase(std::size_t n);
  void clear() { spans_.clear(); }

 private:
  void dissect(base::ConstByteSpan buffer, std::size_t start, std::size_t end, codec::ProtocolVersion version,
               std::vector<HandshakeSpan>& out) const;

  std::vector<HandshakeSpan> spans_;
};

}  // namespace vexa::tls::record
