// Drives a frame codec over plain byte vectors the way the framed stream
// does, so the codec's wire bytes can be compared without a socket.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/shadowsocks/evp_oracle.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::shadowsocks::test {

// One frame carrying `payload`: header, payload and trailer, sealed.
template <class Codec>
base::Result<base::Bytes> seal_frame(Codec& codec, base::ConstByteSpan payload) {
  const std::size_t h = codec.header_len(payload.size());
  const std::size_t t = codec.trailer_len(payload.size());
  base::Bytes frame(h + payload.size() + t);
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(h));
  const base::ByteSpan all(frame);
  auto sealed = codec.seal(all.first(h), all.subspan(h, payload.size()), all.subspan(h + payload.size()));
  if (!sealed) return base::fail(std::move(sealed.error()));
  return frame;
}

// What opening `wire` from its start gives: the payloads in order, the
// bytes left unopened, or the first refusal; with a room, how many of the
// payloads were opened into it.
struct OpenedWire {
  std::vector<std::string> payloads;
  std::size_t unopened = 0;
  std::string error;  // empty when none
  std::size_t into = 0;
};

// `room` 0 opens in place (open); any other opens as a reader with that
// much room does (open_into), asking payload_ahead first as the framed
// stream does.
template <class Codec>
OpenedWire open_all(Codec& codec, base::Bytes wire, std::size_t room = 0) {
  OpenedWire out;
  base::Bytes reader(room);
  std::size_t at = 0;
  for (;;) {
    const base::ByteSpan in = base::ByteSpan(wire).subspan(at);
    std::size_t ahead = 0;
    auto o = [&] {
      if constexpr (requires { codec.open_into(in, in); }) {
        if (room > 0) {
          ahead = codec.payload_ahead(in);
          return codec.open_into(in, base::ByteSpan(reader));
        }
      }
      return codec.open(in);
    }();
    if (!o) {
      out.error = o.error().message();
      return out;
    }
    if (o->frame_len == 0) break;
    if (o->into) {
      EXPECT_EQ(ahead, o->payload_len);
      EXPECT_LE(o->payload_len, room);
      ++out.into;
    }
    if (o->payload_len > 0) {
      const auto* p = o->into ? reader.data() : wire.data() + at + o->payload_offset;
      out.payloads.emplace_back(reinterpret_cast<const char*>(p), o->payload_len);
    }
    at += o->frame_len;
  }
  out.unopened = wire.size() - at;
  return out;
}

// Opening `wire` gives these payloads, then this refusal or, without one,
// nothing left over. With a room, every payload that fits it is opened
// into it, and only those.
template <class Codec>
void expect_opens(Codec& codec, base::Bytes wire, const std::vector<std::string>& payloads, const std::string& error,
                  std::size_t room = 0) {
  const auto got = open_all(codec, std::move(wire), room);
  EXPECT_EQ(got.payloads, payloads);
  EXPECT_EQ(got.error, error);
  if (error.empty()) {
    EXPECT_EQ(got.unopened, 0u);
  }
  if (room > 0) {
    const auto fits = std::count_if(payloads.begin(), payloads.end(), [&](const auto& p) { return p.size() <= room; });
    EXPECT_EQ(got.into, static_cast<std::size_t>(fits));
  }
}

// The reader rooms a codec that opens into the reader's buffer is driven
// with: 0 opens in place, 1 and 3 are smaller than most payloads, the last
// larger than any.
inline constexpr std::size_t kReaderRooms[] = {0, 1, 3, 70000};

inline base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

inline base::Bytes be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

inline base::Bytes joined(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One direction's sealed units in order, as a peer writes them.
struct OracleWriter {
  AeadKind kind;
  base::Bytes key;
  std::uint64_t nonce = 0;

  base::Bytes seal(base::ConstByteSpan plain) { return evp_seal(kind, key, nonce_at(nonce++), plain); }
  // A chunk: the sealed length, then the sealed payload.
  base::Bytes chunk(base::ConstByteSpan payload) { return chunk_claiming(payload.size(), payload); }
  base::Bytes chunk_claiming(std::size_t len_field, base::ConstByteSpan payload) {
    auto len = seal(be16(len_field));
    auto body = seal(payload);
    return joined({len, body});
  }
};

}  // namespace vexa::proto::shadowsocks::test
