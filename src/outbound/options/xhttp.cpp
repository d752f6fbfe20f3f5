/*
 * Decodes the XHTTP block, its download side and their connection reuse limits, each from a table
 * that ties option keys to record members. The tables are function-local statics, built once on
 * the first read and shared by later ones. The outer block stores plain values, so a key left out
 * there looks the same as its default. The download block keeps most of its keys optional, so that
 * a key left out can be told from one written with an empty value.
 */
#include "outbound/options/xhttp.hpp"

#include <utility>

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::options::XhttpDownloadSettingsDto;
using outbound::options::XhttpOptionsDto;
using outbound::options::XhttpReuseSettingsDto;

namespace {

// A download field is unset only when its key is left out: a null written
// is the weak reader's value for null (an empty text, false, 0), set.
template <class T>
Decoded<std::optional<T>> read_set(const Node& node, const DecodeContext& ctx) {
  // The value is wrapped explicitly, so the optional is engaged even for an empty or zero value:
  // `tls: null` reads as false and gives an optional holding false, whereas without the key the
  // member stays nullopt.
  return transform_decoded(OptionShape<T>::read(node, ctx), [](T value) { return std::optional<T>(std::move(value)); });
}

}  // namespace

Decoded<XhttpReuseSettingsDto> Decode<XhttpReuseSettingsDto>::read(const Node& node, const DecodeContext& ctx) {
  // The table is initialised once even if several threads arrive together, and is const
  // afterwards, so concurrent reads can share it.
  static const OptionFields<XhttpReuseSettingsDto> fields =
      OptionFields<XhttpReuseSettingsDto>("XhttpReuseSettingsDto")
          .field("max-connections", &XhttpReuseSettingsDto::max_connections)
          .field("max-concurrency", &XhttpReuseSettingsDto::max_concurrency)
          .field("c-max-reuse-times", &XhttpReuseSettingsDto::c_max_reuse_times)
          .field("h-max-request-times", &XhttpReuseSettingsDto::h_max_request_times)
          .field("h-max-reusable-secs", &XhttpReuseSettingsDto::h_max_reusable_secs);
  return fields.read(node, ctx);
}

Decoded<XhttpDownloadSettingsDto> Decode<XhttpDownloadSettingsDto>::read(const Node& node, const DecodeContext& ctx) {
  using D = XhttpDownloadSettingsDto;
  // How a key is registered decides what the record remembers. Keys read through read_set keep
  // their value and the fact that they were written; `headers` gets the same optional form from
  // optional_of, because its text map has a reader of its own. The keys added with `presence` go
  // through a separate registration and take no reader here. A new scalar key that must differ
  // from its absence needs read_set, as the plain form would not apply the null rule above.
  static const OptionFields<D> fields =
      OptionFields<D>("XhttpDownloadSettingsDto")
          .field("path", &D::path, &read_set<std::string>)
          .field("host", &D::host, &read_set<std::string>)
          .field("headers", &D::headers, optional_of(&outbound::options::read_text_map))
          .field("no-grpc-header", &D::no_grpc_header, &read_set<bool>)
          .field("x-padding-bytes", &D::x_padding_bytes, &read_set<std::string>)
          .field("sc-max-each-post-bytes", &D::sc_max_each_post_bytes, &read_set<std::int64_t>)
          .field("server", &D::server, &read_set<std::string>)
          .field("port", &D::port, &read_set<std::uint16_t>)
          .field("tls", &D::tls, &read_set<bool>)
          .field("alpn", &D::alpn)
          .field("reality-opts", &D::reality_opts)
          .field("skip-cert-verify", &D::skip_cert_verify, &read_set<bool>)
          .field("servername", &D::servername, &read_set<std::string>)
          .presence("ech-opts", &D::ech_opts)
          .presence("fingerprint", &D::fingerprint)
          .presence("client-fingerprint", &D::client_fingerprint)
          .presence("certificate", &D::certificate)
          .presence("private-key", &D::private_key)
          .field("reuse-settings", &D::reuse_settings);
  return fields.read(node, ctx);
}

Decoded<XhttpOptionsDto> Decode<XhttpOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  // Scalars here use the default reader, unlike the same keys in the download block: `path`,
  // `host` and the others pass no read_set, so the two tables are not interchangeable. `headers`
  // names read_text_map directly, without the optional_of wrapper.
  static const OptionFields<XhttpOptionsDto> fields =
      OptionFields<XhttpOptionsDto>("XhttpOptionsDto")
          .field("mode", &XhttpOptionsDto::mode)
          .field("path", &XhttpOptionsDto::path)
          .field("host", &XhttpOptionsDto::host)
          .field("headers", &XhttpOptionsDto::headers, &outbound::options::read_text_map)
          .field("no-grpc-header", &XhttpOptionsDto::no_grpc_header)
          .field("x-padding-bytes", &XhttpOptionsDto::x_padding_bytes)
          .field("sc-max-each-post-bytes", &XhttpOptionsDto::sc_max_each_post_bytes)
          .field("reuse-settings", &XhttpOptionsDto::reuse_settings)
          .field("download-settings", &XhttpOptionsDto::download_settings);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
