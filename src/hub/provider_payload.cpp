#include "hub/provider_payload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "config/decode.hpp"
#include "config/yaml_document.hpp"
#include "convert/converter.hpp"

namespace vexa::hub {

namespace {

using config::Node;

// The one shape a provider's YAML is read as: other top-level keys are
// skipped, each `proxies` element must be a mapping.
struct ProxySchema {
  std::optional<std::vector<Node>> proxies;
};

// Why the content is not a proxies document (the YAML reader's text), or
// its `proxies` list when it is one (none when absent or null).
std::expected<std::optional<std::vector<Node>>, std::string> read_proxies_document(std::string_view text) {
  auto tree = config::load_yaml(text);
  if (!tree) return std::unexpected(tree.error().message());
  // A stream without a document has nothing to read from; an empty
  // document (a lone "---") is an empty mapping.
  if (tree->is_null() && tree->mark().line == 0) return std::unexpected(std::string("EOF while parsing a value"));
  if (tree->is_null()) return std::optional<std::vector<Node>>();
  auto merged = config::apply_merge_keys(*tree);
  if (!merged) return std::unexpected(merged.error().message());
  static const auto fields =
      config::Fields<ProxySchema>("ProxySchema")
          .field("proxies", &ProxySchema::proxies, config::optional_of(config::list_of(config::read_raw_mapping)));
  auto schema = fields.read(*merged, config::DecodeContext());
  if (!schema) return std::unexpected(schema.error().message());
  return std::move(schema->proxies);
}

// The text without its one leading '+', which no other sign may follow;
// empty when one does.
std::string_view without_plus(std::string_view text) {
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  return text.starts_with('+') || text.starts_with('-') ? std::string_view() : text;
}

// Only the standard base64 alphabet, its padding and white space.
bool payload_is_base64_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
}

// A number's text as the integer or finite float it spells, if it does.
std::optional<Node> number_node(std::string_view text) {
  const std::string_view body = without_plus(text);
  const char* const end = body.data() + body.size();
  if (body.empty()) return std::nullopt;
  {
    std::int64_t value = 0;
    const auto [at, ec] = std::from_chars(body.data(), end, value);
    if (ec == std::errc() && at == end) return Node::integer(value);
  }
  if (body.front() != '-') {
    std::uint64_t value = 0;
    const auto [at, ec] = std::from_chars(body.data(), end, value);
    if (ec == std::errc() && at == end) return Node::unsigned_integer(value);
  }
  double value = 0;
  const auto [at, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return Node::floating(value);
}

base::Result<Node> mapping_node(const convert::ConvObject& object) {
  config::CollectionBuilder out(Node::Kind::Map);
  for (const auto& [key, value] : object) {
    auto node = convert_value_to_yaml(value);
    if (!node) return std::unexpected(std::move(node.error()));
    out.push(Node::string(key), std::move(*node));
  }
  return out.finish({});
}

}  // namespace

base::Result<Node> convert_value_to_yaml(const convert::ConvValue& value) {
  using convert::ConvKind;
  switch (value.kind()) {
    case ConvKind::Null: return Node::null();
    case ConvKind::Bool: return Node::boolean(*value.get_if<bool>());
    case ConvKind::Int: return Node::integer(*value.get_if<std::int64_t>());
    case ConvKind::Number: {
      const std::string& text = value.get_if<convert::ConvNumber>()->text;
      if (auto number = number_node(text)) return std::move(*number);
      return Node::string(text);
    }
    case ConvKind::String: return Node::string(*value.get_if<std::string>());
    case ConvKind::Bytes: {
      const std::string& bytes = value.get_if<convert::ConvBytes>()->bytes;
      if (!base::is_utf8(bytes))
        return base::fail(base::BaseError::message(convert::non_utf8_bytes_error(bytes.size())));
      return Node::string(bytes);
    }
    case ConvKind::Array: {
      config::CollectionBuilder out(Node::Kind::Seq);
      for (const convert::ConvValue& item : *value.get_if<convert::ConvArray>()) {
        auto node = convert_value_to_yaml(item);
        if (!node) return std::unexpected(std::move(node.error()));
        out.push(std::move(*node));
      }
      return out.finish({});
    }
    case ConvKind::Object: return mapping_node(*value.get_if<convert::ConvObject>());
  }
  return Node::null();
}

base::Result<std::vector<group::ProxyPtr>> parse_provider_payload(const ProviderParseContext& ctx,
                                                                  std::span<const std::uint8_t> content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // A body of base64 text alone reads as YAML at most as one scalar or as
  // nothing, and neither converts to a link: it goes to the converter
  // first, and the reader is asked only when that finds nothing, so that a
  // subscription is never held as a YAML scalar beside its links.
  const bool scalar_only = payload_is_base64_text(text);
  std::optional<base::Result<std::vector<group::ProxyPtr>>> as_document;
  std::string yaml_error;
  const auto try_document = [&] {
    auto document = read_proxies_document(text);
    if (!document) {
      yaml_error = std::move(document.error());
      return false;
    }
    if (!*document) as_document = base::fail(base::BaseError::message("file must have a `proxies` field"));
    else as_document = parse_provider_proxies(ctx, std::move(**document));
    return true;
  };
  if (!scalar_only && try_document()) return std::move(*as_document);
  // Each link goes converted, bridged and parsed before the next is read:
  // a large subscription never holds all its entries in any form.
  ProviderParseContext as_converted = ctx;
  as_converted.converted = true;
  ProviderListBuilder list(as_converted);
  std::optional<base::BaseError> failed;
  auto converted = convert::convert_subscription_each(text, [&](convert::ProxyMapping& mapping) {
    auto entry = mapping_node(mapping);
    convert::ProxyMapping().swap(mapping);
    if (!entry) {
      failed = std::move(entry.error());
      return false;
    }
    if (auto added = list.add(*entry); !added) {
      failed = std::move(added.error());
      return false;
    }
    return true;
  });
  if (!converted) {
    if (scalar_only && try_document()) return std::move(*as_document);
    return base::fail(base::BaseError::message(yaml_error + ", " + converted.error()));
  }
  if (failed) return std::unexpected(std::move(*failed));
  return std::move(list).finish();
}

}  // namespace vexa::hub
