#include "sniffer/http.hpp"

#include <algorithm>
#include <array>

#include "base/ip.hpp"
#include "base/text.hpp"

namespace vexa::sniffer {

namespace {

// Tried in this order: "delete" before "patch" and "trace" is why five bytes
// spelling either of those are still too few to decide.
constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};

std::string_view as_text(ConstByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Host names nearly always hold a letter past 'f' and are told apart
// without running the address parser.
bool is_ip(std::string_view text) {
  const bool address_chars = std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
  return address_chars && base::IpAddr::parse(text).has_value();
}

// Whether `text` begins with the lower-case word `word`, ignoring ASCII case.
bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && base::ascii_iequals(text.substr(0, word.size()), word);
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits a Host value into the host and its port and judges the host.
// Lower-casing touches only ASCII letters, so it commutes with every test
// made here (colons, brackets, IP syntax) and is done on the result alone.
SniffResult judge_host(std::string_view raw) {
  const std::size_t last_colon = raw.rfind(':');
  std::string_view host;
  bool with_port = false;
  if (last_colon != std::string_view::npos) {
    if (raw.front() == '[') {
      const std::size_t close = raw.find(']');
      if (close == std::string_view::npos) return sniff_fail(SniffErrorKind::Invalid);
      if (close + 1 < raw.size()) {
        if (close + 1 == last_colon) {
          host = raw.substr(1, close - 1);
          with_port = true;
        } else if (raw[close + 1] == ':') {
          return sniff_fail(SniffErrorKind::Invalid);
        }
      }
    } else {
      host = raw.substr(0, last_colon);
      if (host.find(':') != std::string_view::npos) return sniff_fail(SniffErrorKind::Invalid);
      with_port = true;
    }
  }
  if (with_port) {
    if (is_ip(host)) return sniff_fail(SniffErrorKind::HostIsIp);
    return base::ascii_lower(host);
  }
  if (raw.empty()) return std::string();
  if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']' && is_ip(raw.substr(1, raw.size() - 2))) {
    return sniff_fail(SniffErrorKind::HostIsIp);
  }
  if (is_ip(raw)) return sniff_fail(SniffErrorKind::HostIsIp);
  return base::ascii_lower(raw);
}

}  // namespace

SniffResult sniff_http(ConstByteSpan data) {
  const std::string_view text = as_text(data);
  bool method = false;
  for (const std::string_view m : kMethods) {
    if (text.size() < m.size()) return sniff_fail(SniffErrorKind::NoClue);
    if (starts_with_word(text, m)) {
      method = true;
      break;
    }
  }
  if (!method) return sniff_fail(SniffErrorKind::NotHttp);

  std::size_t at = text.find('\n');
  if (at == std::string_view::npos) return sniff_fail(SniffErrorKind::NoClue);
  // The request line is not examined; header lines follow, the last one
  // possibly cut off by the end of the data.
  for (std::size_t start = at + 1;; start = at + 1) {
    at = text.find('\n', start);
    const std::string_view line = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (line.empty()) return sniff_fail(SniffErrorKind::NoClue);
    const std::size_t colon = line.find(':');
    // The name is compared untrimmed: "Host :" is not a Host header.
    if (colon == 4 && starts_with_word(line, "host")) {
      const std::string_view value = base::trim_unicode_space(line.substr(colon + 1));
      if (is_ascii(value)) return judge_host(value);
      // Ill-formed bytes become U+FFFD; such a name never passes the domain
      // check, so this slower path only has to be correct.
      const std::string decoded = base::utf8_lossy(value);
      return judge_host(decoded);
    }
    if (at == std::string_view::npos) return sniff_fail(SniffErrorKind::NoClue);
  }
}

}  // namespace vexa::sniffer
