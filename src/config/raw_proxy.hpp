// The entries of `proxies:` that this build can construct, as records of the
// typed decoding layer. Keys match regardless of ASCII case, as the writers
// of proxy entries expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
using HeaderList = proto::http1::HeaderList;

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

// The `index`-th entry of `proxies:` by its `type`. Every error reads
// "proxy <index>: <reason>": "missing type", "unsupport proxy type: <type>",
// "<type>: outbound not built yet" for the types a later build brings, or
// the record's own reason.
base::Result<ProxyOption> parse_proxy_entry(const Node& entry, std::size_t index);

}  // namespace vexa::config
