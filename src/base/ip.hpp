// IP addresses and socket addresses, independent of any socket library.
// Bytes are kept in network order; text follows RFC 5952.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::base {

class IpAddr {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(V4Bytes b);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4(V4Bytes{a, b, c, d}); }
  static IpAddr v6(V6Bytes b);
  static IpAddr v4_unspecified() { return v4(0, 0, 0, 0); }
  static IpAddr v6_unspecified() { return v6(V6Bytes{}); }

  // Dotted decimal (exactly four decimal parts of at most three digits, no
  // leading zeros) or the standard IPv6 text form (RFC 4291 2.2, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);

  bool is_v4() const { return !is_v6_; }
  bool is_v6() const { return is_v6_; }
  // IPv4 bytes (valid when is_v4()).
  V4Bytes v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  // IPv6 bytes (valid when is_v6()).
  const V6Bytes& v6_bytes() const { return bytes_; }
  // Host-order value of an IPv4 address.
  std::uint32_t v4_u32() const;

  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // The embedded IPv4 address of a mapped IPv6 address, else a copy.
  IpAddr unmap() const;
  // ::ffff:a.b.c.d for an IPv4 address, a copy for IPv6.
  IpAddr to_v6_mapped() const;
  bool is_unspecified() const;
  bool is_loopback() const;

  // RFC 5952: lower-case hex, longest run of two or more zero groups (the
  // first of equal runs) compressed, IPv4-mapped as "::ffff:" + dotted quad.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool is_v6_ = false;
  V6Bytes bytes_{};  // IPv4 uses the first four bytes, the rest stay zero
};

// A decimal port of at most 65535 (leading zeros allowed); `allow_plus`
// accepts one leading '+'. The one port-number reader of the text forms.
std::optional<std::uint16_t> parse_port_number(std::string_view text, bool allow_plus);

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  // The inverse of to_string (brackets required for IPv6).
  static std::optional<SocketAddr> parse(std::string_view text);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace vexa::base
