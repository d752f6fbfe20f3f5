/*
 * Reads the ECH block and turns it into the bytes for the TLS layer. Decoding the node only stores
 * the text; base64 errors surface later, when resolve_ech_config runs on the stored block.
 */
#include "outbound/options/ech.hpp"

#include "base/base64.hpp"
#include "config/option_record.hpp"

namespace vexa::outbound::options {

base::Result<std::optional<base::Bytes>> resolve_ech_config(const EchOptionsDto& block) {
  // Tested before `config`, so a switched-off block with malformed base64 still resolves to no
  // list instead of refusing the entry.
  if (!block.enable) return std::nullopt;
  if (block.config.empty()) {
    return base::fail(base::BaseError::message(
        "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred "
        "[L-ECH-DNS-QUERY]; inline base64 ECHConfigList only)"));
  }
  auto list = base::base64_decode_lenient(block.config, base::Base64Mode::Standard);
  if (!list) {
    return base::fail(
        base::BaseError::message("ech-opts: base64 decode config failed: " + base::base64_error_text(list.error())));
  }
  // A successful result thus has two forms: an empty optional for ECH off, and the moved bytes for
  // ECH on. Callers must check both the result and the optional.
  return std::move(*list);
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::EchOptionsDto;

Decoded<EchOptionsDto> Decode<EchOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  // No key is required, so an empty mapping gives a disabled block.
  static const OptionFields<EchOptionsDto> fields = OptionFields<EchOptionsDto>("EchOptionsDto")
                                                        .field("enable", &EchOptionsDto::enable)
                                                        .field("config", &EchOptionsDto::config)
                                                        .field("query-server-name", &EchOptionsDto::query_server_name);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
