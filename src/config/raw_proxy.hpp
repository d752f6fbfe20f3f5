// The entries of `proxies:` that this build can construct, as records of the
// typed decoding layer. Keys match regardless of ASCII case, as the writers
// of proxy entries expect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "proto/http1/headers.hpp"

namespace vexa::config {

// The options every outbound entry shares.
struct BasicOption {
  std::string interface_name;
  std::uint32_t routing_mark = 0;
  bool tfo = false;
  bool mptcp = false;
  std::string dialer_proxy;
};

// Header pairs in the order written; a map in the document.
using proto::http1::HeaderList;

// What the entries of server-based types share.
struct ServerOption : BasicOption {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
};

struct HttpOption : ServerOption {
  std::string sni;
  HeaderList headers;
};

struct Socks5Option : ServerOption {
  bool udp = false;
};

// `type: dns`: answered inside the process, so only the common options.
struct DnsOption : BasicOption {
  std::string name;
};

using ProxyOption = std::variant<HttpOption, Socks5Option, DnsOption>;

template <>
struct Decode<HttpOption> {
  static Decoded<HttpOption> read(const Node& n, const DecodeContext& c);
};
template <>
struct Decode<Socks5Option> {
  static Decoded<Socks5Option> read(const Node& n, const DecodeContext& c);
};
template <>
struct Decode<DnsOption> {
  static Decoded<DnsOption> read(const Node& n, const DecodeContext& c);
};

// The alternative of ProxyOption that holds R, found at compile time.
template <class R, std::size_t I = 0>
consteval std::size_t proxy_record_index() {
  static_assert(I < std::variant_size_v<ProxyOption>, "not a record of ProxyOption");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, ProxyOption>, R>) return I;
  else return proxy_record_index<R, I + 1>();
}

template <class R>
Decoded<ProxyOption> decode_proxy_record(const Node& n, const DecodeContext& c) {
  auto record = decode<R>(n, c);
  if (!record) return std::unexpected(std::move(record.error()));
  return ProxyOption(std::move(*record));
}

// One `type:` text of `proxies:`. A row without a decoder names a type a
// later build brings: refused at load rather than failing at the first dial.
// The hub holds a builder for every record a row decodes to.
struct ProxyType {
  std::string_view text;
  Decoded<ProxyOption> (*decode)(const Node&, const DecodeContext&) = nullptr;
  std::size_t record = std::variant_npos;  // the ProxyOption alternative decoded to

  template <class R>
  static constexpr ProxyType of(std::string_view text) {
    return {text, &decode_proxy_record<R>, proxy_record_index<R>()};
  }
  static constexpr ProxyType later(std::string_view text) { return {text}; }
};

inline constexpr std::array kProxyTypes = {
    ProxyType::of<HttpOption>("http"),   ProxyType::of<Socks5Option>("socks5"), ProxyType::of<DnsOption>("dns"),
    ProxyType::later("direct"),          ProxyType::later("reject"),            ProxyType::later("ss"),
    ProxyType::later("ssr"),             ProxyType::later("vmess"),             ProxyType::later("vless"),
    ProxyType::later("trojan"),          ProxyType::later("hysteria"),          ProxyType::later("hysteria2"),
    ProxyType::later("tuic"),            ProxyType::later("wireguard"),         ProxyType::later("snell"),
    ProxyType::later("ssh"),             ProxyType::later("mieru"),             ProxyType::later("anytls"),
    ProxyType::later("masque"),          ProxyType::later("sudoku"),            ProxyType::later("trusttunnel"),
    ProxyType::later("vexa"),
};

// The row of a `type:` text, matched exactly; null for an unknown one.
const ProxyType* find_proxy_type(std::string_view text);

// The `index`-th entry of `proxies:` by its `type`. Every error reads
// "proxy <index>: <reason>": "missing type", "unsupport proxy type: <type>",
// "<type>: outbound not built yet" for the types a later build brings, or
// the record's own reason.
base::Result<ProxyOption> parse_proxy_entry(const Node& entry, std::size_t index);

}  // namespace vexa::config
