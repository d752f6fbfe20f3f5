// The configuration routes: the running settings (GET), single settings
// changed in place (PATCH), a whole new document applied (PUT), and the
// geodata update (POST /configs/geo, filled by the geodata area).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "access/access.hpp"
#include "base/iface_state.hpp"
#include "constant/path.hpp"
#include "controller/json_read.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "hub/geo_updater.hpp"
#include "geodata/settings.hpp"
#include "hub/apply_config.hpp"
#include "hub/reload_guard.hpp"
#include "hub/running_settings.hpp"
#include "tun/services.hpp"
#include "log/log.hpp"
#include "rules/geo.hpp"
#include "sniffer/dispatcher.hpp"
#include "sniffer/sniffer.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/status.hpp"

namespace vexa::controller {

namespace {

// Atomic because a PATCH may store it while a GET reads it.
std::atomic<bool> tcp_concurrent_flag{false};

// The names match what parse_log_level accepts, so a level printed by GET can be sent back in a
// PATCH. Any level outside the four named cases prints as "silent".
std::string_view log_level_name(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::Debug: return "debug";
    case log::LogLevel::Info: return "info";
    case log::LogLevel::Warning: return "warning";
    case log::LogLevel::Error: return "error";
    default: return "silent";
  }
}

// Strict shares the default branch with Invalid, a value that read_config_patch refuses to store.
std::string_view find_process_mode_name(constant::FindProcessMode mode) {
  switch (mode) {
    case constant::FindProcessMode::Always: return "always";
    case constant::FindProcessMode::Off: return "off";
    default: return "strict";
  }
}

// An empty list is written as null, not as []. The key goes out first because either form is its
// value.
void write_prefixes(JsonWriter& w, std::string_view key, const std::vector<access::IpPrefix>& list) {
  w.key(key);
  if (list.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& p : list) w.value(p.to_string());
  w.end_array();
}

void write_enable_object(JsonWriter& w, std::string_view key, bool on) {
  w.key(key).begin_object().member("enable", on).end_object();
}

// Empty when no reload seam is installed, which GET then prints as an empty string.
std::string client_fingerprint() {
  const auto seam = hub::reload_seam();
  return seam ? seam->global_client_fingerprint : std::string();
}

// Copies the name while holding the shared lock; apply_config_patch takes the same mutex
// exclusively to change it. Returning a reference instead would let the text be read after the
// lock is gone.
std::string interface_name() {
  auto& cell = base::default_interface_state();
  std::shared_lock lock(cell.mutex);
  return cell.state.interface_name;
}

// Each setting is read from its own store and no lock spans them, so an answer built while a PATCH
// is being applied can mix old and new values.
io::Task<Response> get_configs(RouteContextPtr context, const Request&, const Params&) {
  const std::string fingerprint = client_fingerprint();
  const auto auth = access::global_authenticator_store()->get();
  // Ports are looked up by listener name, so these strings have to match the names the listeners
  // carry.
  const std::uint16_t http_port = context->listener_port("DEFAULT-HTTP");
  const std::uint16_t socks_port = context->listener_port("DEFAULT-SOCKS");
  const std::uint16_t mixed_port = context->listener_port("DEFAULT-MIXED");
  // Reports the state of the running device, not a configured wish: true needs both the tun
  // service to exist and its owner to be healthy.
  const bool tun = context->services.tun && context->services.tun->owner.status().healthy;
  const auto skip = access::skip_auth_prefixes();
  const auto allowed = access::lan_allowed_ips();
  const auto disallowed = access::lan_disallowed_ips();
  using geodata::GeodataUrlSlot;
  co_return json_response([&](JsonWriter& w) {
    w.begin_object();
    write_i64_entry(w, "port", http_port);
    write_i64_entry(w, "socks-port", socks_port);
    write_i64_entry(w, "redir-port", 0);
    write_i64_entry(w, "tproxy-port", 0);
    write_i64_entry(w, "mixed-port", mixed_port);
    write_enable_object(w, "tun", tun);
    write_enable_object(w, "tuic-server", false);
    w.member("ss-config", "").member("vmess-config", "");
    w.key("authentication");
    // With no authenticator installed the key is still written, as null.
    if (auth) {
      w.string_array(auth->users());
    } else {
      w.null();
    }
    write_prefixes(w, "skip-auth-prefixes", skip);
    write_prefixes(w, "lan-allowed-ips", allowed);
    write_prefixes(w, "lan-disallowed-ips", disallowed);
    w.member("allow-lan", access::allow_lan());
    w.member("bind-address", access::bind_address());
    w.member("inbound-tfo", false).member("inbound-mptcp", false);
    w.member("mode", tunnel::to_string(tunnel::tunnel_mode()));
    w.member("unified-delay", false);
    // Prints the level that effective_threshold derives from the stored cell, not the raw cell.
    w.member("log-level", log_level_name(log::effective_threshold(log::log_level_cell().load())));
    // The process stores the opposite sense, "disabled", so the value is inverted here and again
    // in apply_config_patch.
    w.member("ipv6", !hub::ipv6_disabled());
    w.member("interface-name", interface_name());
    write_i64_entry(w, "routing-mark", 0);
    w.key("geox-url").begin_object();
    w.member("geo-ip", geodata::geodata_url(GeodataUrlSlot::GeoIpDat));
    w.member("mmdb", geodata::geodata_url(GeodataUrlSlot::CountryMmdb));
    w.member("asn", geodata::geodata_url(GeodataUrlSlot::AsnMmdb));
    w.member("geo-site", geodata::geodata_url(GeodataUrlSlot::GeoSiteDat));
    w.end_object();
    w.member("geo-auto-update", geodata::geo_auto_update());
    write_i64_entry(w, "geo-update-interval", static_cast<std::int64_t>(geodata::geo_update_interval()));
    w.member("geodata-mode", rules::geodata_mode());
    w.member("geodata-loader", "memconservative").member("geosite-matcher", "");
    w.member("tcp-concurrent", tcp_concurrent_flag.load());
    w.member("find-process-mode", find_process_mode_name(hub::find_process_mode()));
    w.member("sniffing", sniffer::sniffing_enabled());
    w.member("global-client-fingerprint", fingerprint);
    w.member("global-ua", "").member("etag-support", false);
    write_i64_entry(w, "keep-alive-idle", 0);
    write_i64_entry(w, "keep-alive-interval", 0);
    w.member("disable-keep-alive", false);
    w.end_object();
  });
}

// The body of PATCH /configs, read whole before anything changes.
struct ConfigPatch {
  // An empty optional means that the key was absent or null and the setting stays as it is. A held
  // value is applied even when it is false or an empty string.
  std::optional<bool> allow_lan, ipv6, tcp_concurrent, sniffing;
  std::optional<std::string> bind_address, interface_name;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<constant::FindProcessMode> find_process_mode;
  std::optional<std::vector<access::IpPrefix>> lan_allowed, lan_disallowed, skip_auth;
};

std::optional<log::LogLevel> parse_log_level(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return log::LogLevel::Debug;
  if (lower == "info") return log::LogLevel::Info;
  if (lower == "warning") return log::LogLevel::Warning;
  if (lower == "error") return log::LogLevel::Error;
  if (lower == "silent") return log::LogLevel::Silent;
  return std::nullopt;
}

// One item that is not a string refuses the whole list. An empty array gives an empty list, which
// is different from the nullopt of a refusal.
std::optional<std::vector<std::string>> string_list(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// Every refusal is the same answer; the reason is not reported.
std::optional<ConfigPatch> read_config_patch(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // The keys this route understands. A new key needs an entry here and a branch in the loop below:
  // without the entry it is skipped, and without the branch it is treated as a string and then
  // dropped.
  static constexpr std::string_view kKeys[] = {"allow-lan",
                                               "bind-address",
                                               "mode",
                                               "log-level",
                                               "ipv6",
                                               "interface-name",
                                               "tcp-concurrent",
                                               "find-process-mode",
                                               "sniffing",
                                               "lan-allowed-ips",
                                               "lan-disallowed-ips",
                                               "skip-auth-prefixes"};
  ConfigPatch p;
  std::vector<std::string_view> seen;
  for (const auto& [key, v] : doc->members) {
    // Unknown keys are skipped before the duplicate test, so they neither fail the request nor
    // count as repeats.
    if (std::ranges::find(kKeys, key) == std::end(kKeys)) continue;
    // A repeated known key refuses the body, since it would be unclear which value to apply. The
    // test comes before the null check, so a null followed by a real value is refused too.
    if (std::ranges::find(seen, key) != seen.end()) return std::nullopt;
    seen.push_back(key);
    if (v.kind == JsonValue::Kind::Null) continue;
    const bool is_bool = v.kind == JsonValue::Kind::Bool;
    if (key == "allow-lan" || key == "ipv6" || key == "tcp-concurrent" || key == "sniffing") {
      if (!is_bool) return std::nullopt;
      // tcp-concurrent is the fallback of this chain, so another boolean key must get its own arm
      // or it would land in that slot.
      auto& slot = key == "allow-lan"  ? p.allow_lan
                   : key == "ipv6"     ? p.ipv6
                   : key == "sniffing" ? p.sniffing
                                       : p.tcp_concurrent;
      slot = v.boolean;
      continue;
    }
    // The suffix covers both lan lists. A new key ending in "-ips" would be read as a prefix list
    // too and end up in the skip_auth slot unless it gets an arm of its own.
    if (key.ends_with("-ips") || key == "skip-auth-prefixes") {
      auto texts = string_list(v);
      if (!texts) return std::nullopt;
      auto parsed = access::parse_prefix_list(*texts);
      if (!parsed) return std::nullopt;
      auto& slot = key == "lan-allowed-ips"      ? p.lan_allowed
                   : key == "lan-disallowed-ips" ? p.lan_disallowed
                                                 : p.skip_auth;
      slot = std::move(*parsed);
      continue;
    }
    // The keys that are left all take strings. Bind address and interface name are accepted as
    // they come; the other three must parse to a known word.
    if (!v.is_string()) return std::nullopt;
    if (key == "bind-address") {
      p.bind_address = v.text;
    } else if (key == "interface-name") {
      p.interface_name = v.text;
    } else if (key == "mode") {
      p.mode = tunnel::parse_tunnel_mode(v.text);
      if (!p.mode) return std::nullopt;
    } else if (key == "log-level") {
      p.log_level = parse_log_level(v.text);
      if (!p.log_level) return std::nullopt;
    } else if (key == "find-process-mode") {
      const auto mode = constant::parse_find_process_mode(v.text);
      if (mode == constant::FindProcessMode::Invalid) return std::nullopt;
      p.find_process_mode = mode;
    }
  }
  return p;
}

// Writes the settings one after another. Everything was parsed beforehand, so no step here reports
// a failure that would leave the patch half applied. The patch is taken by value so that its lists
// and strings can be moved into their stores.
void apply_config_patch(ConfigPatch p) {
  if (p.allow_lan) access::set_allow_lan(*p.allow_lan);
  if (p.skip_auth) access::set_skip_auth_prefixes(std::move(*p.skip_auth));
  if (p.lan_allowed) access::set_lan_allowed_ips(std::move(*p.lan_allowed));
  if (p.lan_disallowed) access::set_lan_disallowed_ips(std::move(*p.lan_disallowed));
  if (p.bind_address) access::set_bind_address(std::move(*p.bind_address));
  // Fetched once, so the sniffing and mode steps below act on the same engine. It may be null,
  // which both check.
  const auto engine = tunnel::current_engine();
  // Sniffing can be switched only while the engine has an enabled TCP sniffer. Otherwise the value
  // is passed over and the PATCH still answers 204.
  if (p.sniffing && engine && engine->tcp_sniffer() && engine->tcp_sniffer()->is_enabled())
    sniffer::set_sniffing_enabled(*p.sniffing);
  if (p.tcp_concurrent) tcp_concurrent_flag.store(*p.tcp_concurrent);
  if (p.interface_name) {
    auto& cell = base::default_interface_state();
    // Exclusive, as interface_name() may be copying the string under a shared lock on another
    // thread.
    std::unique_lock lock(cell.mutex);
    cell.state.interface_name = std::move(*p.interface_name);
  }
  if (p.mode) {
    // The mode lives in two places: the process-wide value that GET prints and the slot of the
    // engine's matcher. Changing one without the other would make GET report a mode that the
    // matcher does not use.
    tunnel::set_tunnel_mode(*p.mode);
    if (engine) tunnel::set_matcher_mode(*engine->matcher_slot(), *p.mode);
  }
  if (p.find_process_mode) hub::set_find_process_mode(*p.find_process_mode);
  if (p.log_level) log::set_log_level(*p.log_level);
  if (p.ipv6) hub::set_ipv6_disabled(!*p.ipv6);
}

io::Task<Response> patch_configs(const Request& req, const Params&) {
  if (req.body_error) co_return body_rejection(*req.body_error);
  // The body is read completely before anything is applied, so a 400 leaves every setting as it
  // was. One bad key therefore refuses the good ones beside it.
  auto patch = read_config_patch(req.body);
  if (!patch) co_return render_error(400, kBodyInvalid);
  apply_config_patch(std::move(*patch));
  co_return empty_response(204);
}

// An absent field and one sent as "" look the same here, and put_configs treats them alike.
struct UpdateConfigRequest {
  std::string path;
  std::string payload;
};

// Stricter than the PATCH reader: a null path or payload is refused because it is not a string.
// Other keys are ignored, so {} is valid and leaves both fields empty.
std::optional<UpdateConfigRequest> read_update_config(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  UpdateConfigRequest r;
  bool has_path = false, has_payload = false;
  for (const auto& [key, v] : doc->members) {
    if (key != "path" && key != "payload") continue;
    // Refers to the flag that belongs to the key at hand, so a second "path" is refused while
    // "path" plus "payload" is fine.
    bool& seen = key == "path" ? has_path : has_payload;
    if (seen || !v.is_string()) return std::nullopt;
    seen = true;
    (key == "path" ? r.path : r.payload) = v.text;
  }
  return r;
}

// The whole file, or the error's text.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started while the file is
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // read may return less than a full buffer before the end of the file, so the loop runs until
    // it returns 0.
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data was read; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return std::unexpected("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// File reads are disk I/O: they run on the blocking pool when the seam
// offers one. The job owns what it touches.
io::Task<std::expected<std::string, std::string>> read_config_file(std::string path) {
  const auto seam = hub::reload_seam();
  // Without a recorded runtime there is no blocking pool, so the read happens on the calling
  // thread.
  if (!seam || !seam->services.runtime) co_return read_whole_file(path);
  // Holds the path and a result that stays empty until the read has run. The closure and this
  // coroutine share it, so it outlives whichever of them ends first.
  auto job = std::make_shared<std::pair<std::string, std::optional<std::expected<std::string, std::string>>>>();
  job->first = std::move(path);
  // Named: co_await temporaries.
  std::move_only_function<void()> read = [job] { job->second.emplace(read_whole_file(job->first)); };
  co_await seam->services.runtime->spawn_blocking(std::move(read));
  // An empty result after the wait means that the job did not finish. It becomes an error here, as
  // dereferencing the empty optional would be undefined behaviour.
  if (!job->second) co_return std::unexpected(std::string("read " + job->first + ": not completed"));
  co_return std::move(*job->second);
}

// Picks the document text, parses it, then applies it under the reload guard and records it. The
// payload has priority over the path, and the path over the default file name. Failures in these
// steps answer 400 with a text, and success answers 204 without a body.
io::Task<Response> put_configs(const Request& req, const Params&) {
  if (req.body_error) co_return body_rejection(*req.body_error);
  auto update = read_update_config(req.body);
  if (!update) co_return render_error(400, kBodyInvalid);

  std::string text;
  // With a non-empty payload the path is neither checked nor opened.
  if (!update->payload.empty()) {
    text = std::move(update->payload);
  } else {
    const auto& paths = constant::Path::global();
    std::string path;
    if (!update->path.empty()) {
      path = update->path;
      // is_safe_path would accept a relative path by joining it to home, while the read below
      // opens the text as given. Insisting on an absolute path makes both look at the same place.
      if (!path.starts_with("/")) co_return render_error(400, "path is not a absolute path");
      if (!paths.is_safe_path(path)) co_return render_error_owned(400, paths.err_not_safe_path(path));
    } else {
      path = paths.config_file();
    }
    const auto read = co_await read_config_file(path);
    if (!read) co_return render_error_owned(400, read.error());
    // An empty file is refused here instead of being applied as a document without settings.
    if (read->empty()) co_return render_error_owned(400, "configuration file " + path + " is empty");
    text = std::move(*read);
  }

  // Parsing comes before the reload guard, so a malformed document is answered without waiting for
  // another reload and without touching the running configuration.
  auto raw = config::unmarshal_raw_config(text);
  if (!raw) co_return render_error_owned(400, raw.error().message());
  auto document = std::make_shared<const config::RawConfig>(std::move(*raw));

  const auto seam = hub::reload_seam();
  if (!seam) co_return render_error(400, "reload seam not installed (bootstrap not run)");
  {
    // Waits for a running apply or repair without holding up the worker.
    auto held = co_await hub::begin_reload();
    // The result stays in scope to the end of this block, which keeps applying and recording
    // together under one guard.
    if (!held) co_return render_error_owned(400, held.error().message());
    auto applied = co_await hub::apply_config(*document, seam->services);
    if (!applied) co_return render_error_owned(400, applied.error().message());
    // Recorded after the apply has succeeded, so a failed one does not replace the recorded
    // document. A refusal at this point comes when the new configuration has already been applied.
    if (!hub::record_reloaded_document(*document)) co_return render_error(400, "reload rejected during shutdown");
  }
  // Placed after the block so that the guard is already gone and the next reload need not wait for
  // this.
  hub::return_free_heap();
  co_return empty_response(204);
}

io::Task<Response> update_geo_databases(RouteContextPtr context, const Request& req, const Params& params) {
  // The context's own handler (tests) first; otherwise the updater of the
  // running process, on the runtime the daemon recorded.
  if (context->geo_update) co_return co_await context->geo_update(req, params);
  const auto seam = hub::reload_seam();
  // Answers 500, not 400, since the missing runtime is a condition of the process and no fault of
  // the request.
  if (!seam || !seam->services.runtime)
    co_return render_error(500, "GEO database update unavailable: vexa is stopping");
  auto updated = co_await hub::update_geodata(seam->services.runtime, seam->services.tls_connector);
  if (!updated) co_return render_error_owned(500, std::move(updated.error()));
  co_return empty_response(204);
}

}  // namespace

// Patterns are relative to the family's own prefix, so "/geo" serves /configs/geo. The GET and
// geodata handlers need the route context and are bound to it through with_context; the other two
// reach process-wide state directly and take none.
void add_configs_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("GET", "/", with_context(context, get_configs));
  family.add("PATCH", "/", patch_configs);
  family.add("PUT", "/", put_configs);
  family.add("POST", "/geo", with_context(context, update_geo_databases));
}

}  // namespace vexa::controller
