// The one home of the small text helpers every area needs: UTF-8 checks,
// white-space trimming, ASCII case, splitting, and "host:port" texts. Each
// caller that once carried its own copy now names the variant it needs, so
// the edge cases stay where its tests pinned them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {

bool is_utf8(std::string_view bytes);

// base::utf8_lossy for text held in a string.
std::string utf8_lossy(std::string_view bytes);

// The ASCII white space: space, tab, LF, VT, FF, CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// '0' to '9' alone, whatever the locale.
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit of either case; -1 for any other byte.
inline constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips every byte found in `bytes` from both ends (from the front or the
// back alone).
std::string_view trim(std::string_view text, std::string_view bytes = kAsciiSpace);
std::string_view trim_front(std::string_view text, std::string_view bytes = kAsciiSpace);
std::string_view trim_back(std::string_view text, std::string_view bytes = kAsciiSpace);

// Strips characters with the Unicode White_Space property from both ends.
// Ill-formed bytes are not white space and stop the trim.
std::string_view trim_unicode_space(std::string_view text);

// The same for the White_Space characters up to U+00FF: the ASCII ones,
// NEL and NBSP, the spaces a proxy's head can realistically hold.
std::string_view trim_latin1_space(std::string_view text);

// The non-empty runs between characters with the Unicode White_Space
// property ("a \t b" has two).
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Every piece between separators, empty ones included ("a,,b" has three).
std::vector<std::string_view> split(std::string_view text, char sep);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// A double-quoted rendering with quotes, backslashes and control bytes
// escaped, as error texts show an offending value.
std::string quoted(std::string_view text);

// Two lower-case hex digits per byte, in order (digests as texts).
std::string hex_lower(std::span<const std::uint8_t> bytes);

struct HostPortText {
  std::string_view host;
  std::string_view port;
  bool operator==(const HostPortText&) const = default;
};

// How a "host:port" text is cut.
enum class HostPortForm : std::uint8_t {
  // "[host]:port" with the port everything after "]:", else cut at the last
  // ':'. None without a ':' or when "[" is not closed by "]:".
  Bracketed,
  // Cut at the last ':', a host written "[x]" without its brackets. None
  // without a ':'.
  LastColon,
};

// The host and port texts, both views into `text`.
std::optional<HostPortText> split_host_port(std::string_view text, HostPortForm form = HostPortForm::Bracketed);

// "host:port", the host in brackets when it holds a ':' (an IPv6 literal).
std::string join_host_port(std::string_view host, std::string_view port);

// Whether the lone root name "." passes is_valid_domain: a SOCKS address may
// name it, a sniffed host may not.
enum class RootName : bool { Refused, Accepted };

// Host-name syntax: letters, digits, '-', '_' and '.', labels of 1 to 63
// bytes that neither start nor end with '-', at most 253 bytes (254 with a
// final '.'), and not made of digits and dots alone.
bool is_valid_domain(std::string_view name, RootName root = RootName::Refused);

// A network prefix length as written after the '/': an unsigned 8-bit
// decimal, one '+' allowed in front. The error is the reason text: "cannot
// parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
std::expected<std::uint8_t, std::string_view> parse_prefix_length(std::string_view text);

}  // namespace vexa::base
