// The AnyTLS wire: the authentication prologue, the 7-byte frames that carry
// every later byte, the key=value text of settings and padding schemes, and
// how the first writes of a session are cut into padded records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/buffer.hpp"
#include "rt/rand.hpp"

namespace vexa::proto::anytls {

enum class FrameCommand : std::uint8_t {
  Waste = 0,
  Syn = 1,
  Push = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  UpdatePaddingScheme = 6,
  SynAck = 7,
  HeartRequest = 8,
  HeartResponse = 9,
  ServerSettings = 10,
};

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFramePayload = 65535;
// A record or padding size no frame length can say is cut to this.
inline constexpr std::int64_t kMaxRecordSize = 65535;
// What one packet may spend on padding, whatever the scheme asks.
inline constexpr std::size_t kMaxPacketPadding = 64 * 1024;
inline constexpr std::int64_t kCheckMark = -1;

struct FrameHeader {
  std::uint8_t command = 0;
  std::uint32_t stream_id = 0;
  std::uint16_t length = 0;
};

// The header at the front of `bytes`; none while fewer than 7 bytes are there.
std::optional<FrameHeader> parse_frame_header(base::ConstByteSpan bytes);

// Whether a receiver takes the length's bytes after the header: the
// commands without a payload (and the unknown ones) leave them, whatever
// the length says.
bool carries_payload(std::uint8_t command);

// One frame, header and payload (at most kMaxFramePayload bytes).
base::Bytes encode_frame(FrameCommand command, std::uint32_t stream_id, base::ConstByteSpan payload);
void append_frame(base::Bytes& out, FrameCommand command, std::uint32_t stream_id, base::ConstByteSpan payload);

// The first bytes on the carrier: the password's SHA-256, the padding
// length (cut to kMaxRecordSize) and that many zero bytes.
base::Bytes encode_prologue(const std::array<std::uint8_t, 32>& password_sha256, std::int64_t padding);

// Frames out of a byte stream fed in arbitrary pieces: the same bytes give
// the same frames however they are cut.
class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    base::Bytes payload;  // empty for commands without one
  };

  void feed(base::ConstByteSpan bytes);
  // The next whole frame, or none until more bytes are fed.
  std::optional<Frame> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  base::Bytes buf_;
  std::size_t pos_ = 0;
};

using StringMap = std::unordered_map<std::string, std::string>;

// Lines split at LF (CR stays), each at its first "="; lines without one are
// skipped and a later key replaces an earlier one. Ill-formed UTF-8 becomes
// U+FFFD.
StringMap parse_string_map(base::ConstByteSpan text);

// A decimal with an optional sign and nothing around it.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

struct PaddingScheme {
  StringMap lines;
  std::uint32_t stop = 0;
  base::Bytes text;
  std::string md5_hex;

  // None when the text has no usable "stop" line.
  static std::optional<PaddingScheme> parse(base::ConstByteSpan text);
};

using PaddingSchemePtr = std::shared_ptr<const PaddingScheme>;

inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

// The current scheme of one outbound, shared by its pool and sessions; a
// server's update replaces it for all of them.
class PaddingHolder {
 public:
  explicit PaddingHolder(PaddingSchemePtr scheme) : scheme_(std::move(scheme)) {}
  PaddingSchemePtr get() const;
  void set(PaddingSchemePtr scheme);

  // A holder of the built-in scheme; none only if that text did not parse.
  static std::shared_ptr<PaddingHolder> make_default();

 private:
  mutable std::mutex mu_;
  PaddingSchemePtr scheme_;
};

// The record sizes of packet `packet`: sizes (at most kMaxRecordSize) and
// kCheckMark entries; empty when the scheme has no line for it.
std::vector<std::int64_t> record_sizes(const PaddingScheme& scheme, std::uint32_t packet, rt::RuntimeRand& rand);

// The frame bytes of one packet cut and padded into records, written in
// order; data beyond the sizes goes out as one last record.
std::vector<base::Bytes> build_padded_records(base::Bytes data, const std::vector<std::int64_t>& sizes);

// The client's Settings text: its version, name and the scheme it holds.
std::string client_settings_text(std::string_view padding_md5);

}  // namespace vexa::proto::anytls
