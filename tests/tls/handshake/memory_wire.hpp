// A client connection's transport as two byte strings, for tests that play
// the server themselves: what the client is to read, what it wrote. Also
// the record framing such a server needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "tls/codec/messages.hpp"
#include "tls/record/transport.hpp"

namespace vexa::tls::handshake::testing {

class MemoryWire final : public record::TransportReader, public record::TransportWriter {
 public:
  record::IoResult read(base::ByteSpan into) override {
    const std::size_t n = std::min(into.size(), in.size());
    std::copy_n(in.begin(), n, into.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  record::IoResult write_vectored(std::span<const base::ConstByteSpan> slices) override {
    std::size_t n = 0;
    for (const auto& s : slices) {
      out.insert(out.end(), s.begin(), s.end());
      n += s.size();
    }
    return n;
  }
  base::Bytes in, out;
};

// The records in `bytes`: type, version and payload each.
struct Record {
  std::uint8_t type;
  std::uint16_t version;
  base::Bytes payload;
};
inline std::vector<Record> records_of(const base::Bytes& bytes) {
  std::vector<Record> out;
  for (std::size_t at = 0; at + 5 <= bytes.size();) {
    const base::ConstByteSpan header(bytes.data() + at, 5);
    const std::size_t len = base::wire::load_be16(header.subspan(3));
    if (at + 5 + len > bytes.size()) break;
    out.push_back({header[0], base::wire::load_be16(header.subspan(1)),
                   base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len))});
    at += 5 + len;
  }
  return out;
}

// A record of `type` under version 0x0303 around `payload`.
inline base::Bytes record_of(std::uint8_t type, base::ConstByteSpan payload) {
  base::Bytes out(5 + payload.size());
  out[0] = type;
  base::wire::store_be16(base::ByteSpan(out).subspan(1), 0x0303);
  base::wire::store_be16(base::ByteSpan(out).subspan(3), static_cast<std::uint16_t>(payload.size()));
  std::ranges::copy(payload, out.begin() + 5);
  return out;
}

inline base::Bytes handshake_record(const codec::HandshakeMessagePayload& message) {
  base::Bytes body;
  message.encode(body);
  return record_of(0x16, body);
}

}  // namespace vexa::tls::handshake::testing
