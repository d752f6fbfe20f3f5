// Reading the TLS ClientHello out of the Initial packets a QUIC client sends
// (RFC 9001 section 5): derive the client's Initial keys from each packet's
// Destination Connection ID (the TLS engine's QUIC keys), remove header
// protection, open the payload and collect its CRYPTO frames until the
// ClientHello is complete.
//
// Pure and single-threaded: no I/O, no locks, no logging; the caller
// serialises calls. The input packet is never written to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::sniffer {

using base::ConstByteSpan;

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicDraft29 = 0xff00001d;
// The most CRYPTO stream bytes one session may make the sniffer hold.
inline constexpr std::uint64_t kQuicCryptoLimit = 16384;

class QuicClientHelloReader {
 public:
  enum class Step : std::uint8_t {
    Continue,  // keep reading the session's packets
    Found,     // host() holds the name; sniffing is over
    End,       // give up: not QUIC, not readable, or no name
  };

  // One client packet. A non-Initial long-header packet changes nothing.
  Step feed(ConstByteSpan packet);
  const std::optional<std::string>& host() const { return host_; }

 private:
  Step read_frames(ConstByteSpan plain);
  bool store_crypto(std::uint64_t offset, ConstByteSpan data);
  Step try_client_hello();

  // The CRYPTO stream by offset; bytes not received yet are zero.
  base::Bytes crypto_;
  // Received parts of crypto_, half-open, sorted by start and merged.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::optional<std::string> host_;
};

}  // namespace vexa::sniffer
