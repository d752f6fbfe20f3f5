/*
 * Builds and parses padding frames: an optional user id, a command byte, two 16-bit lengths, then
 * content and padding. On the write side, next_chunk_size picks where to cut, choose_command
 * decides whether framing goes on after the chunk, padding_rule gives the padding bounds and
 * append_padding_frame writes the result. On the read side, Deframer::step walks through the
 * stages, collecting headers in take_header and changing mode in act, until a command ends the
 * framing.
 */
#include "proto/vision/frame.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace vexa::proto::vision {

namespace {

using base::BaseError;
using base::ConstByteSpan;

constexpr std::array<std::uint8_t, 3> kApplicationData{0x17, 0x03, 0x03};
constexpr std::size_t kFallbackChunk = 4096;
// A cut before this would leave a chunk too short to be worth a frame.
constexpr std::size_t kMinCut = 21;
// Chunks this long carry no padding.
constexpr std::size_t kUnpaddedFrom = 900;
constexpr std::size_t kResponseHeaderSize = 2;

// As much of `in` as `left` still counts, taken off `left`.
std::size_t take_counted(std::uint32_t& left, ConstByteSpan in) {
  const std::size_t n = std::min<std::size_t>(left, in.size());
  left -= static_cast<std::uint32_t>(n);
  return n;
}

// Reads three bytes without a length check; both callers make sure that they are there.
bool starts_with_application_data(ConstByteSpan chunk) {
  return std::equal(kApplicationData.begin(), kApplicationData.end(), chunk.begin());
}

}  // namespace

// The lengths travel in 16 bits, so content and padding can each be at most 65535 bytes. Neither
// may point into `out`, whose bytes can move when it grows.
void append_padding_frame(base::Bytes& out, ConstByteSpan content, Command command,
                          const std::optional<UserId>& user_id, ConstByteSpan padding) {
  out.reserve(out.size() + kFirstFrameHeaderSize + content.size() + padding.size());
  base::WireWriter w(out);
  if (user_id) w.bytes(*user_id);
  w.u8(static_cast<std::uint8_t>(command))
      .be16(static_cast<std::uint16_t>(content.size()))
      .be16(static_cast<std::uint16_t>(padding.size()))
      .bytes(content)
      .bytes(padding);
}

base::Bytes encode_padding_frame(ConstByteSpan content, Command command, const std::optional<UserId>& user_id,
                                 ConstByteSpan padding) {
  base::Bytes out;
  append_padding_frame(out, content, command, user_id, padding);
  return out;
}

// Searches backwards, and only the last record header counts: if it lies outside the permitted
// range, say at 15, earlier ones are not tried and the fallback size is returned. A cut at offset
// 0 would give an empty chunk.
std::size_t next_chunk_size(ConstByteSpan rest) {
  if (rest.size() < kCutAt) return rest.size();
  // The last record header, offset 0 aside.
  for (std::size_t at = rest.size() - kApplicationData.size(); at >= 1; --at) {
    if (!starts_with_application_data(rest.subspan(at))) continue;
    if (at >= kMinCut && at <= kCutAt) return at;
    break;
  }
  return kFallbackChunk;
}

Command choose_command(ConstByteSpan chunk, const FilterState& filter) {
  // The size test comes first, because the comparison reads the chunk's first bytes. The first
  // application data record ends the padding, and the filter's verdict picks the way it ends.
  if (chunk.size() >= 7 && filter.is_tls && starts_with_application_data(chunk)) {
    return filter.direct_ok ? Command::Direct : Command::End;
  }
  // The filter has almost run out of packets without seeing a ServerHello, so padding stops. Once
  // one was seen, padding goes on until application data arrives.
  if (filter.packets_left < 2 && !filter.is_tls12_plus) return Command::End;
  return Command::Continue;
}

PaddingRule padding_rule(std::size_t chunk_size, bool is_tls) {
  if (chunk_size >= kUnpaddedFrom) return {};
  // The first value shrinks as the chunk grows, so that the two add up to 900: a 100-byte chunk
  // gives {800, 500}.
  if (is_tls) return {kUnpaddedFrom - chunk_size, 500};
  return {0, 256};
}

// A header may arrive in pieces: with `need` 5, input of 3 and then 2 bytes completes it on the
// second call. `need` has to stay the same until then, which holds because expect_user_id_ and the
// stage change only once the header is complete.
base::Result<Deframer::Step> Deframer::take_header(ConstByteSpan in, std::size_t need) {
  const std::size_t n = std::min(need - have_, in.size());
  std::copy_n(in.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(have_));
  have_ += n;
  if (have_ == need) {
    auto done = finish_header();
    if (!done) return base::fail(std::move(done.error()));
  }
  return Step{n, {}};
}

base::Result<> Deframer::finish_header() {
  // The next header is collected from the start of header_ again.
  have_ = 0;
  if (stage_ == Stage::Response) {
    if (header_[0] != 0) return base::fail(BaseError::message("unexpected response version"));
    addons_left_ = header_[1];
    stage_ = Stage::Addons;
    return {};
  }
  ConstByteSpan header(header_);
  if (expect_user_id_) {
    // Only the first frame carries the user id, so later headers are read in the shorter form.
    expect_user_id_ = false;
    const ConstByteSpan id = header.first(16);
    if (!std::equal(id.begin(), id.end(), user_id_.begin())) {
      return base::fail(BaseError::message("XTLS Vision server responded unknown UUID: " + base::hex_lower(id)));
    }
    header = header.subspan(16);
  }
  command_ = header[0];
  // The bytes 00 00 05 00 03 mean command 0, 5 bytes of content and 3 of padding.
  content_left_ = base::wire::load_be16(header.subspan(1));
  padding_left_ = base::wire::load_be16(header.subspan(3));
  stage_ = Stage::Content;
  return {};
}

// Runs only after the frame's content and padding are used up, so an unknown command is reported
// after its content was handed out.
base::Result<> Deframer::act() {
  switch (command_) {
    case static_cast<std::uint8_t>(Command::Continue): stage_ = Stage::Header; return {};
    case static_cast<std::uint8_t>(Command::End): mode_ = Mode::Plain; return {};
    case static_cast<std::uint8_t>(Command::Direct): mode_ = Mode::Direct; return {};
    default: return base::fail(BaseError::message("XTLS Vision read unknown command: " + std::to_string(command_)));
  }
}

// Each call consumes input from at most one stage and returns how much it took, so the caller
// repeats it with the rest. Empty stages are passed without input: the command takes effect on the
// call after the last content or padding byte, even if `in` is empty then. Once the mode is no
// longer Framed, nothing is consumed and the remaining bytes stay with the caller.
base::Result<Deframer::Step> Deframer::step(ConstByteSpan in) {
  while (mode_ == Mode::Framed) {
    switch (stage_) {
      case Stage::Response:
        if (in.empty()) return Step{};
        return take_header(in, kResponseHeaderSize);
      case Stage::Addons:
        // The addons are not interpreted.
        if (addons_left_ > 0) return Step{take_counted(addons_left_, in), {}};
        stage_ = Stage::Header;
        continue;
      case Stage::Header:
        if (in.empty()) return Step{};
        return take_header(in, expect_user_id_ ? kFirstFrameHeaderSize : kFrameHeaderSize);
      case Stage::Content:
        if (content_left_ > 0) {
          const std::size_t n = take_counted(content_left_, in);
          return Step{n, in.first(n)};
        }
        stage_ = Stage::Padding;
        continue;
      case Stage::Padding:
        if (padding_left_ > 0) return Step{take_counted(padding_left_, in), {}};
        stage_ = Stage::Command;
        continue;
      case Stage::Command: {
        auto acted = act();
        if (!acted) return base::fail(std::move(acted.error()));
        continue;
      }
    }
  }
  return Step{};
}

}  // namespace vexa::proto::vision
