#include "convert/schemes.hpp"

#include <algorithm>
#include <array>

#include "convert/scheme_mieru.hpp"
#include "convert/scheme_proxy.hpp"
#include "convert/scheme_quic.hpp"
#include "convert/scheme_shadowsocks.hpp"
#include "convert/scheme_trojan.hpp"
#include "convert/scheme_v2ray.hpp"

namespace vexa::convert {

namespace schemes_detail {
namespace {

struct SchemeRow {
  std::string_view scheme;
  SchemeFn fn;
};

// A mieru link is recognised under "mierus" alone.
constexpr std::array<SchemeRow, 16> kSchemes = {{
    {"ss", convert_ss_link},
    {"ssr", convert_ssr_link},
    {"vmess", convert_vmess_link},
    {"vless", convert_vless_link},
    {"trojan", convert_trojan_link},
    {"hysteria", convert_hysteria_link},
    {"hysteria2", convert_hysteria2_link},
    {"hy2", convert_hysteria2_link},
    {"tuic", convert_tuic_link},
    {"anytls", convert_anytls_link},
    {"socks", convert_socks_link},
    {"socks5", convert_socks_link},
    {"socks5h", convert_socks_link},
    {"http", convert_http_link},
    {"https", convert_https_link},
    {"mierus", convert_mieru_link},
}};

}  // namespace
}  // namespace schemes_detail

SchemeFn find_scheme(std::string_view scheme) {
  using namespace schemes_detail;
  const auto* row = std::ranges::find(kSchemes, scheme, &SchemeRow::scheme);
  return row == kSchemes.end() ? nullptr : row->fn;
}

}  // namespace vexa::convert
