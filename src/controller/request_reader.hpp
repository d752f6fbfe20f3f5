// Reads the HTTP/1.1 requests of one controller connection, one after the
// other, straight from the connection: the head up to its blank line (at
// most kHeadLimit bytes), checked by proto::http1's parser, then the body by
// its length or its chunks (at most kBodyLimit), kept or passed over: a request
// answered from its head alone never has its body stored. Bytes read past a
// request are the next one's start (pipelining). The header values are kept
// exactly as sent after the colon and its leading blanks: the credential
// check compares them byte for byte, so a trailing space is part of the
// value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/http.hpp"
#include "io/conn.hpp"
#include "proto/http1/parse.hpp"

namespace vexa::controller {

inline constexpr std::size_t kHeadLimit = 64 * 1024;

class RequestReader {
 public:
  enum class Status {
    Ready,      // a request to answer
    Ended,      // the connection ended, timed out or failed between requests
    TooLarge,   // no blank line within kHeadLimit: answer 431 and close
    Malformed,  // not an HTTP/1.x head: answer 400 and close
  };

  // `already_read`: bytes the caller read off the connection first.
  RequestReader(io::StreamConn& conn, std::string already_read);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next head into `req` (cleared first: its buffers are reused).
  io::Task<Status> read_head(Request& req);
  // After a Ready head: reads its body into `req`, or sets its body_error.
  // False when the body was not read to its end (too large or broken): the
  // connection cannot carry another request.
  io::Task<bool> read_body(Request& req);
  // After a Ready head answered without its body: reads the body past,
  // storing none of it, up to kBodyLimit. False when it did not end within
  // that (or broke): the connection cannot carry another request.
  io::Task<bool> skip_body();
  // Whether the request just read has been read to its end (no body
  // counts as read).
  bool body_done() const { return body_.done(); }
  // Whether the head announced a body longer than kBodyLimit.
  bool announced_too_large() const;
  // Whether the request just read lets the connection go on.
  bool keep_alive() const { return proto::http1::keeps_alive(head_.minor, facts_); }

 private:
  // Walks the body out of its framing, reading as needed, into `keep`
  // when there is one; why it did not end, if it did not.
  io::Task<std::optional<BodyError>> pass_body(std::string* keep);
  // One read appended to the input; the failure, if any.
  io::Task<base::Result<>> read_more();
  // The unparsed input.
  std::string_view pending() const { return std::string_view(in_).substr(at_); }

  io::StreamConn& conn_;
  std::string in_;
  std::size_t at_ = 0;
  std::unique_ptr<std::uint8_t[]> chunk_;
  proto::http1::RequestHead head_;  // the request line's parts; its buffers serve the next head
  proto::http1::HeadFacts facts_;
  proto::http1::BodyDecoder body_;
};

}  // namespace vexa::controller
