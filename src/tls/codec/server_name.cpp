/*
 * Turns server-name text into either an IP address or a checked DNS name. Address forms are tried
 * first, and only text that is no address reaches the label rules.
 */
#include "tls/codec/server_name.hpp"

#include <algorithm>
#include <utility>

namespace vexa::tls::codec {

namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so the last label is checked by the same branch as the others. The
  // zero-length test must come first, as it keeps i - 1 from underflowing on a leading dot.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - label] == '-' || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (!label_char(name[i])) return false;
    ++label;
  }
  // A name whose last label is all digits would read as an address.
  const auto last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  // Refuses example.123 but accepts 123.com. The loop has already refused empty labels, so last
  // holds at least one character.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ServerName::text() const {
  if (const auto* dns = dns_name()) return *dns;
  return ip()->to_string();
}

std::optional<ServerName> parse_server_name(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    if (auto ip = base::IpAddr::parse_v6(text.substr(1, text.size() - 2))) return ServerName(*ip);
    return std::nullopt;
  }
  if (auto ip = base::IpAddr::parse(text)) return ServerName(*ip);
  // Only one dot is dropped: "example.com.." still ends in an empty label and is refused.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (!valid_dns_name(text)) return std::nullopt;
  return ServerName(std::string(text));
}

}  // namespace vexa::tls::codec
