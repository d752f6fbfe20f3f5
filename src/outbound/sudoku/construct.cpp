/*
 * Turns the options of a sudoku entry into checked settings. Validation fills in defaults, merges
 * the flat mask options with the nested httpmask block and yields a profile; preparation then
 * checks the AEAD method and the padding range, and splits the profile into client settings and,
 * for the tunnel modes, a separate tunnel description. The build step hands the result to the
 * build context. Each stage takes its input by value and moves strings onward, and the first
 * failed check ends the work with its message.
 */
#include "outbound/sudoku/construct.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/facility_step.hpp"
#include "proto/sudoku/httpmask.hpp"

namespace vexa::outbound::sudoku {

namespace {

using base::message;

// A row with no tunnel is still a known mode; an unknown one has no row at all, which is why the
// lookup answers a pointer.
struct NamedMode {
  std::string_view text;
  std::optional<TunnelMode> tunnel;  // none: the legacy mask
};

// An empty mode is legacy: it is what a mode of white space alone becomes.
constexpr std::array<NamedMode, 6> kModes = {{
    {"", std::nullopt},
    {"legacy", std::nullopt},
    {"stream", TunnelMode::Stream},
    {"poll", TunnelMode::Poll},
    {"auto", TunnelMode::Auto},
    {"ws", TunnelMode::Ws},
}};
// The empty entry admits a flat option of white space alone, which trims to nothing and is stored
// as "off".
constexpr std::array<std::string_view, 4> kMultiplex = {"", "off", "auto", "on"};
constexpr std::array<std::string_view, 3> kAeadMethods = {"aes-128-gcm", "chacha20-poly1305", "none"};

// Matches without regard to ASCII case or surrounding white space, so " WS " finds "ws". The
// result points into the static table and stays valid; null means unknown.
const NamedMode* find_mode(std::string_view mode) {
  const auto* it = std::ranges::find(kModes, base::ascii_lower(base::trim_unicode_space(mode)), &NamedMode::text);
  return it == kModes.end() ? nullptr : it;
}

// A byte as the character it stands for on its own (Latin-1).
std::string shown_byte(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // Two-byte UTF-8 keeps the error text valid even when the byte is a fragment of a longer
  // character: 0xE9 becomes 0xC3 0xA9.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// Outer white space goes first, then slashes at both ends: " /abc/ " gives "abc", while "a/b" is
// refused for its inner slash. An empty root, or one of slashes alone, passes and comes back
// empty.
base::Result<std::string> check_path_root(std::string_view written) {
  std::string_view root = base::trim_unicode_space(written);
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  if (root.find('/') != std::string_view::npos)
    return base::fail(message("invalid http-mask-path-root: must be a single path segment"));
  for (const char c : root) {
    const auto b = static_cast<unsigned char>(c);
    const bool ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_';
    if (!ok) return base::fail(message("invalid http-mask-path-root: contains invalid character " + shown_byte(b)));
  }
  return std::string(root);
}

}  // namespace

// Checks the required fields and the mask options and fills in defaults. The profile may still
// hold an unknown AEAD method or padding out of range, as those are checked only in
// prepare_sudoku; a caller using this alone must not rely on them.
base::Result<SudokuProfile> validate_sudoku(SudokuOption option) {
  if (option.server.empty()) return base::fail(message("server is required"));
  if (option.port == 0) return base::fail(message("invalid port: " + std::to_string(option.port)));
  if (option.key.empty()) return base::fail(message("key is required"));
  if (option.aead_method.empty()) option.aead_method = "chacha20-poly1305";

  std::string mode = option.http_mask_mode.empty() ? std::string("legacy") : std::move(option.http_mask_mode);
  std::string multiplex = option.http_mask_multiplex.empty() ? std::string("off") : option.http_mask_multiplex;
  std::string host = std::string(base::trim_unicode_space(option.http_mask_host));
  std::string path_root = std::string(base::trim_unicode_space(option.path_root));
  bool disabled = option.http_mask == false;
  bool tls = option.http_mask_tls;
  // With a block present, its disable, tls, host and multiplex replace the flat options even when
  // left empty: a flat multiplex of "on" beside a block that names none ends as "off". Only mode
  // and path root fall back to the flat values when the block's are empty.
  if (option.httpmask) {
    auto& block = *option.httpmask;
    disabled = block.disable;
    tls = block.tls;
    host = std::string(base::trim_unicode_space(block.host));
    multiplex = std::string(base::trim_unicode_space(block.multiplex));
    if (multiplex.empty()) multiplex = "off";
    if (!block.mode.empty()) mode = std::move(block.mode);
    if (!block.path_root.empty()) path_root = std::string(base::trim_unicode_space(block.path_root));
  }

  // Checked after the merge, so a bad flat mode that the block overrides is not an error.
  if (find_mode(mode) == nullptr) {
    return base::fail(message("invalid http-mask-mode: " + base::ascii_lower(base::trim_unicode_space(mode)) +
                              ", must be one of: legacy, stream, poll, auto, ws"));
  }
  auto root = check_path_root(path_root);
  if (!root) return base::fail(std::move(root.error()));
  const std::string mux = base::ascii_lower(base::trim_unicode_space(multiplex));
  if (std::ranges::find(kMultiplex, mux) == kMultiplex.end())
    return base::fail(message("invalid http-mask-multiplex: " + mux + ", must be one of: off, auto, on"));

  // One bound alone moves the other's default only as far as it must.
  std::int64_t padding_min = option.padding_min.value_or(10);
  std::int64_t padding_max = option.padding_max.value_or(30);
  // A maximum of 5 alone gives 5 to 5, and one of 20 alone keeps the minimum of 10; likewise
  // below, a minimum of 40 alone gives 40 to 40. When both are written neither moves, and a
  // reversed pair is left for prepare_sudoku to refuse.
  if (!option.padding_min && option.padding_max && padding_max < 10) padding_min = padding_max;
  if (option.padding_min && !option.padding_max && padding_min > 30) padding_max = padding_min;

  return SudokuProfile{
      .ip_version = option.basic.ip_version,
      .padding_min = padding_min,
      .padding_max = padding_max,
      .name = std::move(option.name),
      .server = std::move(option.server),
      .key = std::move(option.key),
      .aead_method = std::move(option.aead_method),
      .table_type = std::move(option.table_type),
      .custom_table = std::move(option.custom_table),
      .custom_tables = std::move(option.custom_tables),
      .mask_mode = std::move(mode),
      .mask_path_root = std::move(*root),
      .mask_host = std::move(host),
      .multiplex = mux.empty() ? std::string("off") : mux,
      .basic = std::move(option.basic),
      .port = option.port,
      .pure_downlink = option.enable_pure_downlink.value_or(true),
      .mask_disabled = disabled,
      .mask_tls = tls,
  };
}

// The option checks all come before the facility check, so a mistake in the entry is reported
// ahead of a facility that is not built.
base::Result<SudokuSettings> prepare_sudoku(SudokuOption option, const options::BuildContext& ctx) {
  auto checked = validate_sudoku(std::move(option));
  if (!checked) return base::fail(std::move(checked.error()));
  SudokuProfile& p = *checked;

  // Compared exactly as written, unlike the mode and multiplex: "AES-128-GCM" is refused.
  if (std::ranges::find(kAeadMethods, p.aead_method) == kAeadMethods.end()) {
    return base::fail(
        message("invalid aead-method: " + p.aead_method + ", must be one of: aes-128-gcm, chacha20-poly1305, none"));
  }
  if (p.padding_min < 0 || p.padding_min > 100)
    return base::fail(message("padding-min must be between 0 and 100, got " + std::to_string(p.padding_min)));
  if (p.padding_max < 0 || p.padding_max > 100)
    return base::fail(message("padding-max must be between 0 and 100, got " + std::to_string(p.padding_max)));
  if (p.padding_max < p.padding_min) {
    return base::fail(message("padding-max (" + std::to_string(p.padding_max) + ") must be >= padding-min (" +
                              std::to_string(p.padding_min) + ")"));
  }
  // The pure downlink is on unless the option turns it off, so "none" passes by default and fails
  // only with an explicit false.
  if (p.aead_method == "none" && !p.pure_downlink)
    return base::fail(message("bandwidth optimized downlink requires AEAD"));
  // The table type, the key's normal form and the tables built from it are
  // the table facility's.
  if (auto stub = options::unbuilt_facility(ctx, options::Facility::SudokuTablesSshKeys))
    return base::fail(std::move(*stub));

  std::string addr = base::join_host_port(p.server, std::to_string(p.port));
  SudokuClientSettings client{
      .padding_min = p.padding_min,
      .padding_max = p.padding_max,
      .key = p.key,
      .aead_method = std::move(p.aead_method),
      .pure_downlink = p.pure_downlink,
  };
  // The profile keeps the mode as it was written, so it is looked up again with the same trimming
  // and lower-casing.
  const NamedMode* mode = find_mode(p.mask_mode);
  std::optional<SudokuTunnel> tunnel;
  // A mask that is on goes to exactly one place: a tunnel mode fills `tunnel`, the legacy mode
  // fills the client's mask fields. With the mask disabled neither is touched.
  if (!p.mask_disabled && mode != nullptr && mode->tunnel) {
    std::string host = proto::sudoku::tunnel_host(addr, p.mask_host);
    // The name is copied out of `host` before `host` is moved into the tunnel below; without TLS
    // it stays empty.
    std::string server_name = p.mask_tls ? std::string(proto::sudoku::tunnel_host_name(host)) : std::string();
    tunnel = SudokuTunnel{
        .mode = *mode->tunnel,
        .auth_key = proto::sudoku::httpmask_auth_key(p.key),
        .host = std::move(host),
        .path_root = std::move(p.mask_path_root),
        .tls = p.mask_tls,
        .server_name = std::move(server_name),
    };
  } else if (!p.mask_disabled) {
    client.mask_disabled = false;
    // Copied rather than moved, because the base settings below still need the address.
    client.mask_endpoint = addr;
    client.mask_mode = std::move(p.mask_mode);
    client.mask_path_root = std::move(p.mask_path_root);
  }
  // Only "on" sets the multiplex flag; "auto" and "off" both leave it false.
  return SudokuSettings{
      .base = configured_base(AdapterType::Sudoku, p.basic, ctx, std::move(p.name), std::move(addr), false),
      .ip_version = p.ip_version,
      .client = std::move(client),
      .tunnel = std::move(tunnel),
      .multiplex = p.multiplex == "on",
      .rand = ctx.deps.rand,
      .clock = ctx.deps.clock,
  };
}

base::Result<OutboundAdapterPtr> build_sudoku(SudokuOption option, const options::BuildContext& ctx) {
  auto settings = prepare_sudoku(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::sudoku
