/*
 * Turns single head lines into structs and structs back into wire text. The start-line parsers
 * split at blanks, hand the version to parse_http_version and return a fresh head, or an error
 * that quotes the text at fault; the caller adds the fields that parse_header_line yields. Writing
 * runs the other way: the append functions extend a string the caller owns, and serialize chains
 * them into a whole head. Numbers go through parse_u64 on the way in and a stack buffer on the way
 * out.
 */
#include "proto/http1/head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <tuple>

#include "base/text.hpp"

namespace vexa::proto::http1 {

using base::BaseError;

namespace {

// Takes whatever parse_u64 takes, leading zeros included, up to 255, so the cast loses nothing.
std::optional<std::uint8_t> parse_u8(std::string_view t) {
  auto v = parse_u64(t);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// "HTTP/<major>.<minor>" written at `at`, at most 12 bytes. A start line is
// written for every controller answer and every forwarded request: its fixed
// part goes into the line as one piece rather than a temporary string per
// number.
char* put_version(char* at, std::uint8_t major, std::uint8_t minor) {
  // The 12 bytes are 5 for "HTTP/", up to 3 per number and 1 for the dot. Three digits hold any
  // 8-bit value, so to_chars cannot run out of room. No NUL is written: the returned end is the
  // text's only bound.
  at = std::copy_n("HTTP/", 5, at);
  at = std::to_chars(at, at + 3, major).ptr;
  *at++ = '.';
  return std::to_chars(at, at + 3, minor).ptr;
}

struct Reason {
  unsigned status;
  std::string_view text;
};

// Ascending by status.
constexpr std::array kReasons{
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{103, "Early Hints"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{204, "No Content"},
    Reason{206, "Partial Content"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{413, "Payload Too Large"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
};

// The comparison is strict, so a status listed twice fails as well as one out of order.
constexpr bool ascending() {
  for (std::size_t i = 1; i < kReasons.size(); ++i)
    if (kReasons[i - 1].status >= kReasons[i].status) return false;
  return true;
}
static_assert(ascending(), "the reason table is searched by halves");

}  // namespace

std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_http_version(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("HTTP/")) return std::nullopt;
  const auto rest = text.substr(5);
  // The first dot splits the numbers: "HTTP/1.1" gives 1 and 1, while "HTTP/1.1.1" fails because
  // "1.1" is not a decimal.
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = parse_u8(rest.substr(0, dot));
  auto minor = parse_u8(rest.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

Result<RequestHead> parse_request_line(std::string_view l) {
  const auto sp1 = l.find(' ');
  // A missing first blank carries npos over into sp2, so the one test below covers both blanks.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    return base::fail(BaseError::message("http: malformed request line: " + std::string(l)));
  RequestHead head;
  head.method = l.substr(0, sp1);
  head.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  // All that follows the second blank counts as the version, so "GET /a b HTTP/1.1" fails on "b
  // HTTP/1.1" rather than giving a target with a blank in it.
  const auto version_text = l.substr(sp2 + 1);
  const auto version = parse_http_version(version_text);
  if (!version) return base::fail(BaseError::message("http: malformed HTTP version: " + std::string(version_text)));
  std::tie(head.major, head.minor) = *version;
  return head;
}

Result<ResponseHead> parse_status_line(std::string_view l) {
  const auto sp1 = l.find(' ');
  if (sp1 == std::string_view::npos)
    return base::fail(BaseError::message("http: malformed response status line: " + std::string(l)));
  ResponseHead head;
  const auto version = parse_http_version(l.substr(0, sp1));
  if (!version) return base::fail(BaseError::message("http: malformed HTTP version: " + std::string(l.substr(0, sp1))));
  std::tie(head.major, head.minor) = *version;
  const auto rest = l.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  // Without a second blank sp2 is npos and substr takes the whole rest: "HTTP/1.1 200" parses as
  // status 200 with an empty reason.
  const auto code_text = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) head.reason = rest.substr(sp2 + 1);
  const auto code = parse_u64(base::trim(code_text));
  // 65535 is the most the 16-bit status field holds; the number of digits is not checked.
  if (!code || *code > 65535)
    return base::fail(BaseError::message("http: malformed status code: " + std::string(code_text)));
  head.status = static_cast<std::uint16_t>(*code);
  return head;
}

Result<Header> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return base::fail(BaseError::message("http: malformed MIME header line: " + std::string(line)));
  // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
  return Header{std::string(base::trim(line.substr(0, colon))), std::string(base::trim(line.substr(colon + 1)))};
}

void raw_header_lines(std::string_view head, HeaderList& out) {
  out.clear();
  // Here and at the top of each round pos stands on the CR LF that ends the previous line, first
  // the start line's. Text with no CR LF leaves the list empty.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const auto eol = head.find("\r\n", pos);
    // A line that starts with CR LF is the blank line ending the head. A last line with no line
    // end is dropped.
    if (eol == std::string_view::npos || eol == pos) break;
    const auto line = head.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Trailing blanks stay, unlike in parse_header_line: "A: b " gives "b ".
      const auto value = base::trim_front(line.substr(colon + 1), " \t");
      out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = eol;
  }
}

std::string version_text(std::uint8_t major, std::uint8_t minor) {
  char text[12];
  return std::string(text, put_version(text, major, minor));
}

// The returned view points at a string literal in the table, so it outlives the call.
std::string_view reason_phrase(unsigned status) {
  const auto* at = std::lower_bound(kReasons.begin(), kReasons.end(), status,
                                    [](const Reason& r, unsigned s) { return r.status < s; });
  // The search stops at the first status not below the one asked for, which may be another: 418
  // lands on 429 and gives "Unknown". The end test must come first, since a status above 505 has
  // no entry to read.
  if (at == kReasons.end() || at->status != status) return "Unknown";
  return at->text;
}

void append_request_line(std::string& out, std::string_view method, std::string_view target, std::uint8_t major,
                         std::uint8_t minor) {
  char version[12];
  out.append(method).append(" ").append(target).append(" ");
  out.append(version, put_version(version, major, minor)).append("\r\n");
}

void append_status_line(std::string& out, std::uint8_t major, std::uint8_t minor, unsigned status,
                        std::string_view reason) {
  // digits10 is one less than the longest decimal needs: with a 32-bit unsigned it is 9, and
  // 4294967295 has 10 digits.
  char line[12 + 1 + std::numeric_limits<unsigned>::digits10 + 1 + 1];  // version, blank, status, blank
  char* at = put_version(line, major, minor);
  *at++ = ' ';
  // The byte held back from to_chars is for the blank after the status.
  at = std::to_chars(at, line + sizeof line - 1, status).ptr;
  *at++ = ' ';
  // An empty reason still leaves that blank before the CR LF, and the response parse_start_line in
  // parse.cpp requires it.
  out.append(line, at).append(reason).append("\r\n");
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void append_headers(std::string& out, const HeaderList& headers) {
  for (const auto& [n, v] : headers) append_header(out, n, v);
}

std::string serialize(const RequestHead& head) {
  std::string out;
  append_request_line(out, head.method, head.target, head.major, head.minor);
  append_headers(out, head.headers);
  // This CR LF follows the one of the last field, or of the start line when there are no fields,
  // and so forms the blank line.
  return out.append("\r\n");
}

std::string serialize(const ResponseHead& head) {
  std::string out;
  // The reason goes out as stored; an empty one is not filled in from reason_phrase.
  append_status_line(out, head.major, head.minor, head.status, head.reason);
  append_headers(out, head.headers);
  return out.append("\r\n");
}

}  // namespace vexa::proto::http1
