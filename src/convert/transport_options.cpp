#include "convert/transport_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.hpp"
#include "convert/util.hpp"

namespace vexa::convert {

namespace transport_options_detail {
namespace {

using Entries = std::vector<std::pair<std::string, ConvValue>>;

ConvValue one_item(ConvValue item) {
  ConvArray items;
  items.push_back(std::move(item));
  return ConvValue::array(std::move(items));
}

// The path of an HTTP block: the link's, else "/".
ConvValue path_or_root(const QueryPairs& q) {
  std::string path = query_get_bytes(q, "path");
  return path.empty() ? ConvValue::text("/") : ConvValue::bytes(std::move(path));
}

// What a valid early-data size gives each WebSocket network.
using EarlyDataFn = void (*)(std::int64_t size, Entries& out);
struct EarlyDataRow {
  std::string_view network;
  EarlyDataFn fn;
};
constexpr std::array<EarlyDataRow, 2> kEarlyData = {{
    {"ws",
     [](std::int64_t size, Entries& out) {
       out.emplace_back("max-early-data", ConvValue::integer(size));
       out.emplace_back("early-data-header-name", ConvValue::text("Sec-WebSocket-Protocol"));
     }},
    {"httpupgrade",
     [](std::int64_t, Entries& out) { out.emplace_back("v2ray-http-upgrade-fast-open", ConvValue::boolean(true)); }},
}};

void add_early_data(std::string_view network, std::int64_t size, Entries& out) {
  const auto* row = std::ranges::find(kEarlyData, network, &EarlyDataRow::network);
  if (row != kEarlyData.end()) row->fn(size, out);
}

using Block = std::expected<void, std::string>;
using BlockFn = Block (*)(const QueryPairs& q, std::string_view network, ProxyMapping& out);

// TCP with an HTTP request header in front (headerType=http, the link's
// network "http"), or a tcp link naming another header type: the header's
// request line and Host. A tcp link without a header type is plain TCP and
// gets no block, as the hand-written entry has none.
Block http_header_block(const QueryPairs& q, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  put(opts, "path", one_item(path_or_root(q)));
  if (std::string method = query_get_bytes(q, "method"); !method.empty())
    put(opts, "method", ConvValue::bytes(std::move(method)));
  ConvObject headers;
  if (std::string host = query_get_bytes(q, "host"); !host.empty())
    put(headers, "Host", one_item(ConvValue::bytes(std::move(host))));
  put(opts, "headers", ConvValue::object(std::move(headers)));
  put(out, "http-opts", ConvValue::object(std::move(opts)));
  return {};
}

Block tcp_block(const QueryPairs& q, std::string_view network, ProxyMapping& out) {
  const std::string header = base::ascii_lower(query_get(q, "headerType"));
  if (header.empty() || header == "none") return {};
  return http_header_block(q, network, out);
}

// HTTP/2 reads its hosts as a list and its path as one text.
Block h2_block(const QueryPairs& q, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  if (std::string host = query_get_bytes(q, "host"); !host.empty())
    put(opts, "host", one_item(ConvValue::bytes(std::move(host))));
  put(opts, "path", path_or_root(q));
  put(out, "h2-opts", ConvValue::object(std::move(opts)));
  return {};
}

Block ws_block(const QueryPairs& q, std::string_view network, ProxyMapping& out) {
  ConvObject opts;
  put(opts, "path", ConvValue::bytes(query_get_bytes(q, "path")));
  ConvObject headers;
  put(headers, "User-Agent", ConvValue::text(std::string(kRandomUserAgent)));
  // An empty Host would name no server; the transport then falls back to
  // the server's address, as it does for an entry written without one.
  if (std::string host = query_get_bytes(q, "host"); !host.empty())
    put(headers, "Host", ConvValue::bytes(std::move(host)));
  put(opts, "headers", ConvValue::object(std::move(headers)));
  if (const std::string ed = query_get(q, "ed"); !ed.empty()) {
    const auto size = decimal_i64(ed);
    if (!size) return std::unexpected(std::string("bad WebSocket max early data size"));
    Entries entries;
    add_early_data(network, *size, entries);
    for (auto& [key, value] : entries) put(opts, key, std::move(value));
  }
  if (std::string eh = query_get_bytes(q, "eh"); !eh.empty())
    put(opts, "early-data-header-name", ConvValue::bytes(std::move(eh)));
  put(out, "ws-opts", ConvValue::object(std::move(opts)));
  return {};
}

Block grpc_block(const QueryPairs& q, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  put(opts, "grpc-service-name", ConvValue::bytes(query_get_bytes(q, "serviceName")));
  put(out, "grpc-opts", ConvValue::object(std::move(opts)));
  return {};
}

Block xhttp_block(const QueryPairs& q, std::string_view, ProxyMapping& out) {
  ConvObject opts;
  for (const std::string_view key : {"path", "host", "mode"}) {
    if (std::string value = query_get_bytes(q, key); !value.empty()) put(opts, key, ConvValue::bytes(std::move(value)));
  }
  put(out, "xhttp-opts", ConvValue::object(std::move(opts)));
  return {};
}

struct NetworkRow {
  std::string_view network;
  BlockFn block;
};
// Networks without a row ("kcp", "quic", ...) get no block.
constexpr std::array<NetworkRow, 7> kNetworks = {{
    {"tcp", tcp_block},
    {"http", http_header_block},
    {"h2", h2_block},
    {"ws", ws_block},
    {"httpupgrade", ws_block},
    {"grpc", grpc_block},
    {"xhttp", xhttp_block},
}};

// The link's network: its type, "tcp" when it has none; an HTTP request
// header makes it "http", and the "http" type alone is HTTP/2.
std::string network_of(const QueryPairs& q) {
  std::string network = base::ascii_lower(query_get(q, "type"));
  if (network.empty()) network = "tcp";
  if (base::ascii_lower(query_get(q, "headerType")) == "http") return "http";
  if (network == "http") return "h2";
  return network;
}

void put_tls(const QueryPairs& q, ProxyMapping& out) {
  const std::string security = base::ascii_lower(query_get(q, "security"));
  if (!security.ends_with("tls") && security != "reality") return;
  put(out, "tls", ConvValue::boolean(true));
  // The client fingerprint picks the ClientHello of a REALITY handshake and
  // nothing else: the default goes only to links with a REALITY key, and
  // one the link names stays for the constructor to judge.
  if (std::string fp = query_get(q, "fp"); !fp.empty()) {
    put(out, "client-fingerprint", ConvValue::text(std::move(fp)));
  } else if (!query_get(q, "pbk").empty()) {
    put(out, "client-fingerprint", ConvValue::text("chrome"));
  }
  if (const std::string alpn = query_get(q, "alpn"); !alpn.empty()) put(out, "alpn", split_to_array(alpn, ','));
  if (std::string pcs = query_get(q, "pcs"); !pcs.empty()) put(out, "fingerprint", ConvValue::text(std::move(pcs)));
}

void put_packet_encoding(const QueryPairs& q, ProxyMapping& out) {
  const std::string encoding = query_get(q, "packetEncoding");
  if (encoding == "none") return;
  put(out, encoding == "packet" ? "packet-addr" : "xudp", ConvValue::boolean(true));
}

}  // namespace
}  // namespace transport_options_detail

std::optional<std::int64_t> decimal_i64(std::string_view text) {
  // from_chars takes a '-' but no '+'; a '+' must be followed by a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || !base::is_ascii_digit(text.front())) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<void, std::string> apply_v2ray_share_link(const ParsedUrl& url, std::string_view type, NameCounter& names,
                                                        ProxyMapping& out) {
  using namespace transport_options_detail;
  put(out, "name", ConvValue::bytes(names.unique_proxy_name(url.fragment)));
  if (url.hostname.empty()) return std::unexpected(std::string("url.Hostname() is empty"));
  if (url.port.empty()) return std::unexpected(std::string("url.Port() is empty"));
  const QueryPairs& q = url.query;
  put(out, "type", ConvValue::text(std::string(type)));
  put(out, "server", ConvValue::text(url.hostname));
  put(out, "port", ConvValue::text(url.port));
  put(out, "uuid", ConvValue::bytes(url.username));
  put(out, "udp", ConvValue::boolean(true));
  put_tls(q, out);
  if (std::string sni = query_get_bytes(q, "sni"); !sni.empty())
    put(out, "servername", ConvValue::bytes(std::move(sni)));
  if (std::string pbk = query_get(q, "pbk"); !pbk.empty()) {
    ConvObject reality;
    put(reality, "public-key", ConvValue::text(std::move(pbk)));
    put(reality, "short-id", ConvValue::text(query_get(q, "sid")));
    put(out, "reality-opts", ConvValue::object(std::move(reality)));
  }
  put_packet_encoding(q, out);
  const std::string network = network_of(q);
  put(out, "network", ConvValue::text(network));
  const auto* row = std::ranges::find(kNetworks, std::string_view(network), &NetworkRow::network);
  if (row != kNetworks.end()) return row->block(q, network, out);
  return {};
}

WsEarlyData ws_early_data_options(std::string_view path, std::string_view network) {
  using namespace transport_options_detail;
  const PathQuery parts = split_path_query(path);
  WsEarlyData out{.path = std::string(path), .entries = {}};
  const auto first = [&](std::string_view key) {
    const auto it = std::ranges::find(parts.query, key, &QueryPair::key);
    return it == parts.query.end() ? std::string_view() : std::string_view(it->value);
  };
  if (const std::string_view ed = first("ed"); !ed.empty()) {
    if (const auto size = decimal_i64(ed)) {
      add_early_data(network, *size, out.entries);
      out.path = encode_query_sorted(parts, "ed");
    }
  }
  if (const std::string_view eh = first("eh"); !eh.empty())
    out.entries.emplace_back("early-data-header-name", ConvValue::text(std::string(eh)));
  return out;
}

}  // namespace vexa::convert
