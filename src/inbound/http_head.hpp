// The HTTP/1.x text layer of the HTTP proxy inbound: header lists, request
// and response heads read from a stream with the line and header limits,
// host/port splitting, absolute request URIs and the header filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/text.hpp"
#include "io/conn.hpp"
#include "rt/byte_budget.hpp"

namespace vexa::inbound {

using base::Result;

// Longest head line before its line feed, and most header lines in a head.
inline constexpr std::size_t kMaxHeadLine = 8192;
inline constexpr std::size_t kMaxHeaders = 256;
// Most bytes one head may take in all.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Most bytes the request heads being read across the process may hold at
// once: past it a head that needs more is refused, as one too long is.
// Honest heads take a kilobyte or two, so thousands fit; 64 KiB heads held
// open on purpose no longer take the router's memory.
inline constexpr std::size_t kHeadBytesInFlight = 8 * 1024 * 1024;
// Most bytes one read of a head takes from the stream.
inline constexpr std::size_t kHeadReadChunk = 4096;

// Ordered pairs; names match ASCII case-insensitively.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  const std::string* get(std::string_view name) const;
  void remove_all(std::string_view name);
  // Removes every header of that name, then appends the one.
  void set(std::string name, std::string value);
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
};

struct ResponseHead {
  std::uint8_t major = 1;
  std::uint8_t minor = 1;
  std::uint16_t status = 0;
  std::string reason;
  HeaderList headers;
};

// A stream read in chunks, with what was read past a head kept and served
// to every later read: the head, the body, the next request and the
// tunnel's payload all come out of it in order.
class ReadAheadConn final : public io::TransparentStreamConn<io::StreamConnPtr> {
 public:
  // `read_ahead`: bytes already taken from `inner` by whoever looked at the
  // stream first (a mixed port's first byte), served before anything else.
  // `small_read`: a read() for fewer bytes than this that finds nothing
  // kept takes what the stream holds, up to this many bytes, in one call
  // and keeps the rest; a handshake parsed a field at a time then costs a
  // read of the socket per message instead of one per field. 0 sends every
  // such read() straight to the stream.
  explicit ReadAheadConn(io::StreamConnPtr inner, base::Bytes read_ahead = {}, std::size_t small_read = 0)
      : TransparentStreamConn(std::move(inner)), pending_(std::move(read_ahead)), small_read_(small_read) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<Result<>> wait_readable() override;
  // One line without its LF (and one CR before it). `budget` is what the
  // head may still take; it shrinks by the line's bytes. What the line's
  // reads bring (the buffer they fill) is added to `hold` when given.
  io::Task<Result<std::string>> read_line(std::size_t& budget, rt::ByteBudget::Hold* hold = nullptr);
  // The bytes the read-ahead buffer holds.
  std::size_t held() const { return pending_.capacity(); }
  // The next byte, left unread; Eof at the end of the stream.
  io::Task<Result<std::uint8_t>> peek();

  // The stream beneath and the bytes read ahead of it that are still unread.
  static std::pair<io::StreamConnPtr, base::Bytes> take_apart(std::unique_ptr<ReadAheadConn> conn);

  // The stream beneath once nothing kept is left unread (a tunnel relayed
  // for hours then carries no wrapper), else `conn` itself.
  static io::StreamConnPtr unwrap(std::unique_ptr<ReadAheadConn> conn);

 protected:
  // Only once nothing read ahead is left.
  bool raw_now() const override { return offset_ >= pending_.size(); }

 private:
  // A tunnel lives for hours after its head was read: the read-ahead
  // buffer is given back as soon as nothing in it is left unread.
  void release_if_drained();
  // Once nothing kept is left: one read of up to `most` bytes (at most
  // kHeadReadChunk), kept. Nothing is held while the stream is quiet, and
  // what comes is kept in a buffer of its own size. The stream's own
  // answer (an end of stream included) when it fails or brings nothing.
  io::Task<Result<std::size_t>> refill(std::size_t most);
  // Copies kept bytes to the front of `out`; how many.
  std::size_t serve(base::ByteSpan out);

  base::Bytes pending_;
  std::size_t offset_ = 0;
  std::size_t small_read_ = 0;
};

// `bytes_in_flight`, when given, is charged with what the head's reads
// bring until the head has been read or refused.
io::Task<Result<RequestHead>> read_request_head(ReadAheadConn& in, rt::ByteBudget* bytes_in_flight = nullptr);
io::Task<Result<ResponseHead>> read_response_head(ReadAheadConn& in);

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_http_version(std::string_view text);
std::string strip_default_http_port(std::string_view text);

struct AbsoluteUri {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<AbsoluteUri> parse_absolute_uri(std::string_view target);

void remove_hop_by_hop_headers(HeaderList& headers);
void remove_proxy_headers(HeaderList& headers);

// An unsigned decimal (one leading '+' allowed) that fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The body length a head's Content-Length headers give. Repeats of one
// value (in several headers or as a list in one) are that value; values
// that differ, or one that is not a number, leave the message's framing
// unknown, and a reader that trusted one of them would take the rest of
// the body for the next message.
struct DeclaredLength {
  enum class Kind : std::uint8_t { None, Valid, Invalid };
  Kind kind = Kind::None;
  std::uint64_t value = 0;
};
DeclaredLength declared_content_length(const HeaderList& headers);

}  // namespace vexa::inbound
