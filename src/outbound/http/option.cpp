/*
 * Decodes one configuration entry in two passes over the same node. decode_http_entry first
 * collects the headers from the raw entry, then runs the field table of Decode::read and puts the
 * headers on the finished record. The table adds `sni` but not the headers, so a caller that needs
 * them has to go through decode_http_entry. The first error from either pass ends the decoding.
 */
#include "outbound/http/option.hpp"

#include "config/option_record.hpp"
#include "config/weak.hpp"

namespace vexa::outbound::http {

namespace {

using config::DecodeContext;
using config::Decoded;
using config::Node;

// Compares under the key folding done in the loop, so "Headers" and "HEADERS" both match; a key
// that is not a string never does.
bool names_headers(const Node& key) {
  if (!key.is_string()) return false;
  constexpr std::string_view kHeaders = "headers";
  const std::string_view text = key.as_string();
  // Equal lengths keep the index into kHeaders within bounds below.
  if (text.size() != kHeaders.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHeaders[i]) return false;
  }
  return true;
}

}  // namespace

Decoded<proto::http1::HeaderList> read_headers_as_written(const Node& entry, const DecodeContext& ctx) {
  proto::http1::HeaderList out;
  if (!entry.is_map()) return out;
  const Node* value = nullptr;
  for (const config::NodeEntry& e : entry.entries()) {
    if (names_headers(e.key)) {
      value = &e.value;
      break;
    }
  }
  // Null has to be let through before the map check, which would otherwise turn an empty
  // `headers:` into an error.
  if (value == nullptr || untagged(*value).is_null()) return out;
  if (!value->is_map()) return std::unexpected(ctx.error("'headers' expected a map", value->mark()));
  for (const config::NodeEntry& e : value->entries()) {
    std::string name;
    if (e.key.is_string()) {
      name = e.key.as_string();
    } else if (e.key.kind() == Node::Kind::Int || e.key.kind() == Node::Kind::UInt ||
               e.key.kind() == Node::Kind::Float) {
      // A numeric key becomes text through the same decoder as the values; other non-string kinds,
      // such as booleans, are refused below.
      auto number = config::weak::decode_header_value(e.key, ctx);
      if (!number) return std::unexpected(std::move(number.error()));
      name = std::move(*number);
    } else {
      return std::unexpected(ctx.error("'headers' key must be string, got " + config::debug_text(e.key), e.key.mark()));
    }
    if (untagged(e.value).is_null())
      return std::unexpected(ctx.error("filed headers[" + name + "] invalid", e.value.mark()));
    auto text = config::weak::decode_header_value(e.value, ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    // Appends without looking for an equal name, so names that differ only in case stay separate
    // entries.
    out.emplace_back(std::move(name), std::move(*text));
  }
  return out;
}

Decoded<HttpOption> decode_http_entry(const Node& entry, const DecodeContext& ctx) {
  // Runs first, so a header error is reported ahead of any error in the record.
  auto headers = read_headers_as_written(entry, ctx);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto record = config::decode_option<HttpOption>(entry, ctx);
  if (!record) return record;
  record->headers = std::move(*headers);
  return record;
}

}  // namespace vexa::outbound::http

namespace vexa::config {

Decoded<outbound::http::HttpOption> Decode<outbound::http::HttpOption>::read(const Node& node,
                                                                             const DecodeContext& ctx) {
  using outbound::http::HttpOption;
  // Built on the first call and shared by all later ones; C++ makes this initialisation
  // thread-safe.
  static const OptionFields<HttpOption> fields = outbound::options::proxy_server_fields<HttpOption>(
      "HttpOption", [](OptionFields<HttpOption>&& f) { return std::move(f).field("sni", &HttpOption::sni); });
  return fields.read(node, ctx);
}

}  // namespace vexa::config
