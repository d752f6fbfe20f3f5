// simple-obfs in TLS mode as a frame codec: the first payload written goes
// out in the session-ticket extension of a TLS 1.2 ClientHello, the rest as
// application-data records. The server's records are read back without
// looking at them: its handshake is skipped whole before the first record's
// length, then each record's type and version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::obfs {

// What the hello takes from the random source and the clock, drawn by the
// caller in this order.
struct TlsObfsDraw {
  std::array<std::uint8_t, 28> random = {};
  std::array<std::uint8_t, 32> session_id = {};
  std::uint32_t unix_time = 0;  // its low 32 bits
};

inline constexpr std::size_t kTlsObfsMaxRecord = 16384;
// The hello's bytes in front of the ticket and behind it, with a host of
// `host_len` bytes.
inline constexpr std::size_t kTlsObfsHelloHead = 142;
inline constexpr std::size_t tls_obfs_hello_tail(std::size_t host_len) { return 75 + host_len; }
// The whole hello with no ticket.
inline constexpr std::size_t tls_obfs_hello_len(std::size_t host_len) {
  return kTlsObfsHelloHead + tls_obfs_hello_tail(host_len);
}
// What the reader skips in front of the first record's length (the
// server's hello and the first record's type and version) and in front of
// each later one.
inline constexpr std::size_t kTlsObfsFirstSkip = 105;
inline constexpr std::size_t kTlsObfsSkip = 3;

class TlsObfsCodec {
 public:
  TlsObfsCodec(std::string host, TlsObfsDraw draw);

  // The hello carries as much of the first payload as keeps it within one
  // largest record, its header included: obfs-server drops a longer hello.
  std::size_t max_payload() const;
  // A record announced longer than the usual largest widens the frame.
  std::size_t max_frame() const;
  std::size_t header_len(std::size_t) const { return hello_sent_ ? kRecordHeader : kTlsObfsHelloHead; }
  std::size_t trailer_len(std::size_t) const { return hello_sent_ ? 0 : tls_obfs_hello_tail(host_.size()); }
  base::Result<> seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer);
  base::Result<stream::Opened> open(base::ByteSpan in);
  base::BaseError cut_error() const { return base::BaseError::eof(); }

 private:
  static constexpr std::size_t kRecordHeader = 5;

  std::size_t skip() const { return first_record_ ? kTlsObfsFirstSkip : kTlsObfsSkip; }
  base::Result<> seal_hello(base::ByteSpan header, base::ConstByteSpan ticket, base::ByteSpan trailer) const;

  std::string host_;
  TlsObfsDraw draw_;
  bool hello_sent_ = false;
  bool first_record_ = true;
  std::size_t announced_ = 0;  // payload length of a record not yet whole
};

static_assert(stream::FrameCodec<TlsObfsCodec>);

}  // namespace vexa::proto::obfs
