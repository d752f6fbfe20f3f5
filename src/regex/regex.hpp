// The one regular-expression engine of the daemon: Perl-like syntax with
// look-around and back-references, UTF-8 with Unicode classes. Patterns come
// from configuration and rule sets, so a match is bounded: a pattern that
// hits the match or depth limit on some subject simply does not match it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::regex {

class Regex {
 public:
  // Errors read "Parsing error at position {}: {}" (byte offset into the
  // pattern, the engine's description) or "Error compiling regex: {}".
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // Case-insensitive: the pattern with "(?i)" in front.
  static std::expected<Regex, std::string> compile_caseless(std::string_view pattern);

  // An unanchored search. Any engine error or limit counts as no match;
  // subjects that are not valid UTF-8 are searched in their valid parts.
  bool search(std::string_view subject) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vexa::regex
