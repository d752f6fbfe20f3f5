/*
 * Turns a list of configured nameserver texts into NameserverSpec values, in the order given. Each
 * text is first normalized to a scheme and a rest, then cut into host part, detour and parameters,
 * and only then handled by scheme, so the scheme branches never see a bare address. An entry whose
 * transport or host cannot be used is logged as a warning and left out, while an unknown scheme
 * ends the parse with an error. The result can therefore be shorter than the input, even empty,
 * without being a failure.
 */
#include "dns/nameserver.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "log/log.hpp"

namespace vexa::dns {

namespace {

using Params = NameserverParams;

void warn(std::string message) { log::emit_log(log::LogLevel::Warning, std::move(message)); }

// Only the exact text "true" counts; a missing key, "True" or "1" all read as false.
bool param_true(const Params& params, std::string_view key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

// The parameters every scheme accepts: the wrappers of the built client
// read them.
bool wrapper_param(std::string_view key) {
  return key == "ecs" || key == "ecs-override" || key == "disable-ipv4" || key == "disable-ipv6" ||
         key.starts_with("disable-qtype-");
}

// Logs one warning per entry that names every parameter neither the scheme's branch nor the
// wrappers use. `used` must match what that branch really handles, or a working parameter is
// reported as ignored.
void warn_ignored_nameserver_params(std::string_view entry, const Params& params,
                                    std::initializer_list<std::string_view> used) {
  std::vector<std::string_view> ignored;
  for (const auto& [key, value] : params) {
    if (wrapper_param(key) || std::find(used.begin(), used.end(), key) != used.end()) continue;
    ignored.push_back(key);
  }
  if (ignored.empty()) return;
  std::string list = "[";
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + std::string(ignored[i]) + "\"";
  }
  list += "]";
  warn("[exec-iii] DNS nameserver '" + std::string(entry) + "' params " + list +
       " ignored ([L-EXEC-III-DNS-NAMESERVER-PARAMS-DEFERRED])");
}

struct Rcode {
  std::string_view name;
  std::uint8_t number;
};
// Names are matched exactly, case included; the numbers are the same as the constants in namespace
// rcode, so "refused" gives 5.
constexpr std::array<Rcode, 6> kRcodes{{{"success", 0},
                                        {"format_error", 1},
                                        {"server_failure", 2},
                                        {"name_error", 3},
                                        {"not_implemented", 4},
                                        {"refused", 5}}};

// Shared by the quic scheme and by https entries with h3=true.
void skip_quic(std::string_view entry) {
  warn("[exec-iii] DNS nameserver '" + std::string(entry) + "' skipped: QUIC transport not built yet");
}

// The parts of one entry before its scheme is looked at.
struct Split {
  std::string scheme;
  // Everything between "://" and '#', so a port and, for https, the path are still in it.
  std::string hostpart;
  std::string detour;
  Params params;
};

Split split_entry(std::string_view text) {
  const std::string normalized = normalize_nameserver_text(text);
  Split s;
  std::string_view rest = normalized;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    s.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    s.scheme = "udp";
  }
  const auto hash = rest.find('#');
  s.hostpart = std::string(rest.substr(0, hash));
  // This check has to come before the substr below: npos + 1 wraps to 0, and the whole address
  // would be read as the fragment.
  if (hash == std::string_view::npos) return s;
  std::string_view fragment = rest.substr(hash + 1);
  if (fragment.empty()) return s;
  while (true) {
    const auto amp = fragment.find('&');
    const std::string_view piece = fragment.substr(0, amp);
    // Only the first '=' separates, so a value may itself contain '='. A repeated key keeps its
    // last value.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      s.params.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    } else {
      // A piece without '=' names the detour; when there are several, the last one wins.
      s.detour = std::string(piece);
    }
    if (amp == std::string_view::npos) break;
    fragment.remove_prefix(amp + 1);
  }
  return s;
}

// Fills address, host and port together so that they agree: "dns.example" with default "853" gives
// the address "dns.example:853", from which host and port are then cut.
void set_address(NameserverSpec& spec, std::string_view hostpart, std::string_view default_port) {
  spec.address = host_with_default_port(hostpart, default_port);
  // A text without a ':' is a host without a port.
  const auto split =
      base::split_host_port(spec.address, base::HostPortForm::LastColon).value_or(base::HostPortText{spec.address, {}});
  spec.host = split.host;
  spec.port = split.port;
}

// One entry's parsed form; none when it is skipped with its warning.
base::Result<std::optional<NameserverSpec>> parse_one(std::string_view entry, const NameserverParseOptions& options) {
  Split s = split_entry(entry);
  NameserverSpec spec;
  spec.entry = std::string(entry);
  // A detour written in the entry wins over respect_rules; "RULES" only fills an empty one.
  spec.detour = s.detour.empty() && options.respect_rules ? "RULES" : std::move(s.detour);
  spec.params = std::move(s.params);
  // A view into s.scheme, so that string must not be moved from while the branches below compare
  // against it; detour and params are already moved out above.
  const std::string_view scheme = s.scheme;
  if (scheme == "udp") {
    spec.scheme = NameserverScheme::Udp;
    // Tested with the port added, the same form set_address stores, and before the parameter
    // check, so a skipped entry logs only this warning.
    if (!host_is_ip_literal(host_with_default_port(s.hostpart, "53"))) {
      warn("[exec-iii] DNS nameserver '" + spec.entry +
           "' (udp domain host) skipped: UDP nameserver must be ip:port ([L-DNS-NAMESERVER-IP-ONLY])");
      return std::nullopt;
    }
    warn_ignored_nameserver_params(entry, spec.params, {});
    set_address(spec, s.hostpart, "53");
  } else if (scheme == "tcp") {
    spec.scheme = NameserverScheme::Tcp;
    warn_ignored_nameserver_params(entry, spec.params, {});
    set_address(spec, s.hostpart, "53");
  } else if (scheme == "tls") {
    spec.scheme = NameserverScheme::Tls;
    spec.skip_cert_verify = param_true(spec.params, "skip-cert-verify");
    spec.disable_reuse = param_true(spec.params, "disable-reuse");
    warn_ignored_nameserver_params(entry, spec.params, {"skip-cert-verify", "disable-reuse"});
    set_address(spec, s.hostpart, "853");
  } else if (scheme == "quic") {
    warn_ignored_nameserver_params(entry, spec.params, {"skip-cert-verify"});
    skip_quic(entry);
    return std::nullopt;
  } else if (scheme == "https") {
    spec.scheme = NameserverScheme::Https;
    // Rebuilt without the fragment, so detour and parameters do not end up in the URL. This branch
    // sets no address, host or port.
    spec.url = s.scheme + "://" + s.hostpart;
    // prefer-h3 is not in the list and is therefore reported as ignored.
    warn_ignored_nameserver_params(entry, spec.params, {"skip-cert-verify", "h3"});
    if (param_true(spec.params, "h3")) {
      // HTTP/3 alone: nothing to fall back on until QUIC is carried.
      skip_quic(entry);
      return std::nullopt;
    }
    // prefer-h3 would add HTTP/3 after these; without QUIC the two stay.
    spec.http_versions = {HttpVersion::Http11, HttpVersion::Http2};
    spec.alpn = {"http/1.1", "h2"};
    spec.skip_cert_verify = param_true(spec.params, "skip-cert-verify");
  } else if (scheme == "http") {
    warn("[exec-iii] DNS nameserver '" + spec.entry + "' plain-HTTP DoH deferred ([L-DOH-PLAIN-HTTP-DEFERRED])");
    return std::nullopt;
  } else if (scheme == "dhcp") {
    warn("[exec-iii] DNS nameserver '" + spec.entry +
         "' scheme 'dhcp' deferred ([L-EXEC-III-DNS-NAMESERVER-SCHEME-DEFERRED])");
    return std::nullopt;
  } else if (scheme == "system") {
    spec.scheme = NameserverScheme::System;
    warn_ignored_nameserver_params(entry, spec.params, {});
  } else if (scheme == "rcode") {
    spec.scheme = NameserverScheme::Rcode;
    warn_ignored_nameserver_params(entry, spec.params, {});
    auto it = std::find_if(kRcodes.begin(), kRcodes.end(), [&](const Rcode& r) { return r.name == s.hostpart; });
    if (it == kRcodes.end()) {
      warn("[exec-iii] DNS nameserver '" + spec.entry + "' rcode skipped: unsupported RCode type: " + s.hostpart);
      return std::nullopt;
    }
    spec.rcode_name = std::string(it->name);
    spec.rcode = it->number;
  } else {
    return base::fail(base::BaseError::message("DNS NameServer unsupport scheme: " + s.scheme));
  }
  return spec;
}

}  // namespace

std::string normalize_nameserver_text(std::string_view text) {
  if (text == "system") return "system://";
  if (text.find("://") != std::string_view::npos) return std::string(text);
  if (auto v4 = base::IpAddr::parse_v4(text)) return "udp://" + v4->to_string();
  if (auto v6 = base::IpAddr::parse_v6(text)) return "udp://[" + v6->to_string() + "]";
  return "udp://" + std::string(text);
}

// A bracketed host has a port only if ':' directly follows the ']'; without a leading bracket, any
// ':' is taken as the start of a port and the text is returned unchanged.
std::string host_with_default_port(std::string_view host, std::string_view port) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') return std::string(host);
  } else if (host.find(':') != std::string_view::npos) {
    return std::string(host);
  }
  return std::string(host) + ":" + std::string(port);
}

// Accepts the address with or without a port. For "[::1]:53" the ']' is at index 4, so 3
// characters from index 1 give "::1"; an unbracketed text is cut at its first ':'.
bool host_is_ip_literal(std::string_view address) {
  std::string_view host;
  if (address.starts_with('[')) {
    host =
        address.substr(1, address.find(']') == std::string_view::npos ? std::string_view::npos : address.find(']') - 1);
  } else {
    host = address.substr(0, address.find(':'));
  }
  return base::IpAddr::parse_v4(host) || base::IpAddr::parse_v6(host);
}

base::Result<std::vector<NameserverSpec>> parse_nameservers(const std::vector<std::string>& entries,
                                                            const NameserverParseOptions& options) {
  std::vector<NameserverSpec> out;
  for (const auto& entry : entries) {
    auto spec = parse_one(entry, options);
    // Specs already collected from earlier entries are dropped with the error.
    if (!spec) return std::unexpected(std::move(spec.error()));
    // The outer result holds an optional; an empty one is an entry that parse_one has already
    // warned about.
    if (*spec) out.push_back(std::move(**spec));
  }
  return out;
}

}  // namespace vexa::dns
