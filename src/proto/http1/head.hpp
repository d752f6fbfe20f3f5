// HTTP/1 message heads as text: the request and status lines and the header
// lines parsed one line at a time (the caller reads the lines, with its own
// limits and buffers), and heads written back out. Pure code over text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::proto::http1 {

using base::Result;

// Longest head line before its line feed, and most header lines in a head.
inline constexpr std::size_t kMaxHeadLine = 8192;
inline constexpr std::size_t kMaxHeaders = 256;
// Most bytes one head may take in all.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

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

// "HTTP/<major>.<minor>", each a decimal of at most 255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_http_version(std::string_view text);

// The lines are given without their line end. A request line fills the
// method, the target and the version of a head with no headers yet; a
// status line the version, the status and the reason.
Result<RequestHead> parse_request_line(std::string_view line);
Result<ResponseHead> parse_status_line(std::string_view line);
// One header line, its name and value trimmed of white space.
Result<Header> parse_header_line(std::string_view line);

// The header lines of a whole head (the start line first, every line
// ended by CR LF, the blank line last) with each value exactly as sent
// after the colon and its leading blanks, into `out` (its room is reused).
// A line without a colon is passed over.
void raw_header_lines(std::string_view head, HeaderList& out);

// "HTTP/<major>.<minor>".
std::string version_text(std::uint8_t major, std::uint8_t minor);
// The reason phrase a status line of this daemon carries for the status;
// "Unknown" for one it has no phrase for.
std::string_view reason_phrase(unsigned status);

// Each line with its CR LF; a whole head ends with the blank line the
// caller appends.
void append_request_line(std::string& out, std::string_view method, std::string_view target, std::uint8_t major,
                         std::uint8_t minor);
void append_status_line(std::string& out, std::uint8_t major, std::uint8_t minor, unsigned status,
                        std::string_view reason);
void append_header(std::string& out, std::string_view name, std::string_view value);
void append_headers(std::string& out, const HeaderList& headers);

// Whole heads, through the blank line.
std::string serialize(const RequestHead& head);
std::string serialize(const ResponseHead& head);

}  // namespace vexa::proto::http1
