// HTTP/1 messages parsed as their bytes arrive: heads checked in full and
// split into their parts, then bodies taken out of their framing (a length,
// chunks, or the end of the stream). Pure code over the bytes read so far;
// the reader keeps them, reads more when told and passes on what it is
// handed. Faults are kinds with fixed texts, the ones every HTTP/1 client
// and server of the daemon shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/http1/head.hpp"

namespace vexa::proto::http1 {

enum class ParseError : std::uint8_t {
  EndOfStream,     // the stream ended before a message began
  PartialMessage,  // ... or within one
  HeaderLimit,
  BodyLimit,
  BadLineEnding,
  BadMethod,
  BadTarget,
  BadVersion,
  BadStatus,
  BadReason,
  BadField,
  BadValue,
  BadContentLength,
  BadTransferEncoding,
  BadChunk,
  BadChunkExtension,
  MultipleContentLength,
};
std::string_view error_text(ParseError error);

// What the fields of a head say of the message around them.
struct HeadFacts {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;     // "chunked" the last coding of Transfer-Encoding
  bool close = false;       // "close" in Connection or Proxy-Connection
  bool keep_alive = false;  // "keep-alive" there
};

// Whether the connection carries another message after this one: HTTP/1.1
// unless it says close, HTTP/1.0 only when it says keep-alive.
bool keeps_alive(std::uint8_t minor, const HeadFacts& facts);

// A folded value longest after its lines are joined.
inline constexpr std::size_t kMaxFoldedValue = 4096;

struct HeadStep {
  enum class Kind : std::uint8_t { NeedMore, Done, Failed };
  Kind kind = Kind::NeedMore;
  ParseError error = ParseError::PartialMessage;  // Failed
  std::size_t size = 0;                           // Done: the bytes of the head, its blank line included
};

// One head at the start of the bytes read so far, looked at each time they
// grow. The first look checks all that has come; while the head is not
// whole, later looks only search on for its blank line and check it all
// again once that is in, so that a head read in many small pieces is not
// parsed once per piece. At most `limit` bytes may make the start line,
// and as many the header lines not yet whole at the first look.
class HeadScanner {
 public:
  // Without `keep_fields` the fields are checked and their facts taken,
  // but none is stored in the head.
  explicit HeadScanner(std::size_t limit, bool keep_fields = true) : limit_(limit), keep_fields_(keep_fields) {}

  // `bytes`: all read since the head's first byte, more each call. The
  // head and facts are filled anew at every full look; they hold the head
  // once the step is Done.
  HeadStep scan(std::string_view bytes, RequestHead& head, HeadFacts& facts);
  HeadStep scan(std::string_view bytes, ResponseHead& head, HeadFacts& facts);

 private:
  template <class Head>
  HeadStep scan_head(std::string_view bytes, Head& head, HeadFacts& facts);

  std::size_t limit_;
  bool keep_fields_;
  std::size_t settled_ = 0;  // bytes of whole lines at the last full look
  std::size_t skip_ = 0;     // from settled_: where the search for the blank line goes on
};

// How a body is framed, as its head tells.
struct BodyFraming {
  enum class Kind : std::uint8_t { None, Length, Chunked, UntilClose };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Length
};
BodyFraming request_body(const HeadFacts& facts);
// An answer to HEAD, 1xx, 204 and 304 have no body whatever their head
// says; one with neither a length nor chunks runs to the end of the stream.
BodyFraming response_body(std::uint16_t status, bool to_head_request, const HeadFacts& facts);

struct BodyStep {
  std::size_t used = 0;  // bytes of the input taken, framing and payload
  // Payload found: input[data_at, data_at + data_size).
  std::size_t data_at = 0;
  std::size_t data_size = 0;
  std::optional<ParseError> error;
};

// A body's payload taken out of its framing, the bytes handed in piece by
// piece. Chunked trailers are checked as header fields and dropped.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  // `chunk_limit`: most bytes the chunks of the body may add up to.
  BodyDecoder(BodyFraming framing, const HeadFacts& facts, std::optional<std::uint64_t> chunk_limit = std::nullopt);

  // One step over the input not yet taken (what an earlier step did not
  // use comes again, with more behind it): at most `room` payload bytes.
  // Nothing used and no payload means more input is needed.
  BodyStep step(std::string_view input, std::size_t room);
  bool done() const { return state_ == State::Done; }
  // How many of the next stream bytes are payload as they come, at most
  // `room`: a read may put them straight where the payload goes, then
  // hand them to step() in place.
  std::size_t passthrough(std::size_t room) const;
  // At the end of the stream: the fault, if the body was not whole.
  std::optional<ParseError> finish();

 private:
  enum class State : std::uint8_t { Data, ChunkHeader, Done };
  BodyStep chunk_header(std::string_view input);

  State state_ = State::Done;
  bool until_close_ = false;
  bool chunked_ = false;
  bool expect_crlf_ = false;  // the CR LF ending a chunk's data opens the next header
  bool final_chunk_ = false;  // the last chunk's line seen; its trailers still to come
  std::uint64_t left_ = 0;    // Data: of the length or the chunk
  std::size_t skip_ = 0;      // where the search for a line end goes on
  std::size_t line_end_ = 0;  // the last chunk's line: its end and where its extensions start
  std::size_t extensions_at_ = 0;
  std::optional<std::uint64_t> chunk_limit_;
  HeadFacts facts_;
};

}  // namespace vexa::proto::http1
