/*
 * Converts IPv4 and IPv6 addresses and address:port pairs between text and network-order bytes,
 * and tests them for special ranges. The parsers return nullopt for malformed text instead of a
 * partial result. The IPv6 parser hands an embedded dotted quad to the IPv4 one, and the socket
 * address parser splits off the port and passes on the rest. Both families share one sixteen-byte
 * array, so IPv4 code depends on the last twelve bytes staying zero.
 */
#include "base/ip.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace vexa::base {
namespace {

// The three-digit cap keeps v at 999 or less, so the range test can wait until after the loop: "0"
// passes, "01" and "256" do not.
std::optional<unsigned> parse_dec_part(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

}  // namespace

IpAddr IpAddr::v4(V4Bytes b) {
  IpAddr a;
  a.is_v6_ = false;
  // Writes four bytes only. The other twelve keep their zero initialiser, so that equal IPv4
  // addresses compare equal over the whole array.
  for (int i = 0; i < 4; ++i) a.bytes_[i] = b[i];
  return a;
}

IpAddr IpAddr::v6(V6Bytes b) {
  IpAddr a;
  a.is_v6_ = true;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_v6(text);
  return parse_v4(text);
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  V4Bytes out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', pos);
    // The first three parts must end at a dot and the fourth must not, so "1.2.3" and "1.2.3.4.5"
    // both fail here.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(pos, i < 3 ? dot - pos : std::string_view::npos);
    auto v = parse_dec_part(part);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    pos = dot + 1;
  }
  return v4(out);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  // Groups before and after a "::" (at most one), the last part may be an
  // embedded dotted quad.
  std::array<std::uint16_t, 8> head{}, tail{};
  // Groups go into head until a "::" is met and into tail after it; groups and count point at the
  // side being filled.
  int nhead = 0, ntail = 0;
  bool compressed = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (n < 2) return std::nullopt;
  if (text[0] == ':') {
    if (text[1] != ':') return std::nullopt;
    compressed = true;
    i = 2;
    if (i == n) return v6(V6Bytes{});
  }
  auto* groups = compressed ? &tail : &head;
  int* count = compressed ? &ntail : &nhead;
  while (i < n) {
    // One group: hex digits, or a dotted quad ending the text.
    std::size_t j = i;
    while (j < n && hex_value(text[j]) >= 0) ++j;
    // The hex scan also consumes the quad's first decimal part, so parsing restarts at i, not j.
    // The quad takes all remaining text and fills two groups.
    if (j < n && text[j] == '.') {
      auto quad = parse_v4(text.substr(i));
      if (!quad || nhead + ntail + 2 > 8) return std::nullopt;
      const auto b = quad->v4_bytes();
      (*groups)[(*count)++] = wire::load_be16(b);
      (*groups)[(*count)++] = wire::load_be16(ConstByteSpan(b).subspan(2));
      i = n;
      break;
    }
    // An empty group is a stray character or an extra colon, as in ":::".
    if (j == i || j - i > 4) return std::nullopt;
    if (nhead + ntail >= 8) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 16 + static_cast<unsigned>(hex_value(text[k]));
    (*groups)[(*count)++] = static_cast<std::uint16_t>(v);
    i = j;
    if (i == n) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < n && text[i] == ':') {
      // With a second "::" the length of each zero run would be ambiguous.
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      count = &ntail;
      ++i;
      // Text may end right after "::", as in "fe80::", leaving tail empty.
      if (i == n) break;
    } else if (i == n) {
      return std::nullopt;  // trailing single ':'
    }
  }
  // A "::" must stand for at least one zero group, so at most seven may be written out; without it
  // exactly eight are needed.
  if (compressed ? nhead + ntail > 7 : nhead != 8) return std::nullopt;
  std::array<std::uint16_t, 8> all{};
  for (int k = 0; k < nhead; ++k) all[k] = head[k];
  // Tail groups are aligned to the end: "1::2:3" puts 1 at index 0, 2 and 3 at indexes 6 and 7,
  // and leaves zeros between.
  for (int k = 0; k < ntail; ++k) all[8 - ntail + k] = tail[k];
  V6Bytes out{};
  for (std::size_t k = 0; k < 8; ++k) wire::store_be16(ByteSpan(out).subspan(2 * k), all[k]);
  return v6(out);
}

std::uint32_t IpAddr::v4_u32() const { return wire::load_be32(bytes_); }

bool IpAddr::is_v4_mapped() const {
  if (!is_v6_) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddr IpAddr::unmap() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IpAddr IpAddr::to_v6_mapped() const {
  if (is_v6_) return *this;
  V6Bytes b{};
  b[10] = b[11] = 0xff;
  for (int i = 0; i < 4; ++i) b[12 + i] = bytes_[i];
  return v6(b);
}

bool IpAddr::is_unspecified() const {
  // Scans all sixteen bytes for either family, which works for IPv4 because its unused bytes are
  // zero.
  for (std::uint8_t b : bytes_)
    if (b) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (!is_v6_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

namespace {

// Dotted quad of b[0..3] after `prefix`. By hand rather than with snprintf:
// every connection's tracker record and dial address is formatted this way.
std::string dotted_quad(std::string_view prefix, const std::uint8_t* b) {
  char out[32];
  // Even a full 16-character prefix plus the longest quad, 15 characters, fits in out.
  std::size_t n = prefix.copy(out, 16);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out[n++] = '.';
    const unsigned v = b[i];
    if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(out, n);
}

}  // namespace

std::string IpAddr::to_string() const {
  if (!is_v6_) return dotted_quad("", bytes_.data());
  if (is_v4_mapped()) return dotted_quad("::ffff:", bytes_.data() + 12);
  std::uint16_t g[8];
  for (std::size_t k = 0; k < 8; ++k) g[k] = wire::load_be16(ConstByteSpan(bytes_).subspan(2 * k));
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    // The strict comparison keeps the earlier of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  // A lone zero group is written as 0; with best at -1 no index matches below.
  if (best_len < 2) best = -1;
  std::string s;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      s += "::";
      // The loop's own ++k steps over the last group of the run.
      k += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    if (!s.empty() && s.back() != ':') s += ':';
    char h[8];
    std::snprintf(h, sizeof h, "%x", g[k]);
    s += h;
  }
  return s;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

std::optional<std::uint16_t> parse_port_number(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps value small enough that the next multiplication cannot
    // overflow, however long the text is.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::optional<IpAddr> ip;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    ip = IpAddr::parse_v6(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip = IpAddr::parse_v4(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port_number(port_text, /*allow_plus=*/false);
  if (!ip || !port) return std::nullopt;
  return SocketAddr{*ip, *port};
}

}  // namespace vexa::base
