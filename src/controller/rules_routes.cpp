// The rules of the installed engine (listing, disabling by index) and the
// rule providers (listing, refreshing one now).
#include <algorithm>
#include <atomic>
#include <map>

#include "controller/json_read.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "hub/build_providers.hpp"
#include "rules/rule_type.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/engine_slots.hpp"

namespace vexa::controller {

namespace {

// A time of the statistics as its RFC 3339 text, or "" when it cannot be
// written.
std::string time_text(std::chrono::nanoseconds since_epoch) {
  // Rounding down rather than toward zero keeps the nanoseconds between 0 and 999999999 for times
  // before 1970 too: -1.5 s becomes -2 s plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = static_cast<std::uint32_t>((since_epoch - secs).count());
  return format_rfc3339(utc_from_unix(secs.count(), nanos)).value_or("");
}

io::Task<Response> get_rules(const Request&, const Params&) {
  // The records are held by this request, so the JSON is written after the engine reference has
  // been let go. With no engine installed the list stays empty and the answer is still a normal
  // document.
  std::vector<tunnel::RuleRecord> records;
  if (const auto engine = tunnel::current_engine()) records = engine->matcher_slot()->rules_snapshot();
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("rules").begin_array();
    for (const auto& r : records) {
      w.begin_object();
      w.member("index", static_cast<std::uint64_t>(r.index));
      w.member("type", rules::rule_type_name(r.type));
      w.member("payload", r.payload).member("proxy", r.proxy);
      write_i64_entry(w, "size", r.size);
      // The statistics are optional for a rule; without them the "extra" key is left out
      // altogether.
      if (r.extra) {
        w.key("extra").begin_object();
        w.member("disabled", r.extra->disabled);
        w.member("hitCount", r.extra->hit_count);
        w.member("hitAt", time_text(r.extra->hit_at));
        w.member("missCount", r.extra->miss_count);
        w.member("missAt", time_text(r.extra->miss_at));
        w.end_object();
      }
      w.end_object();
    }
    w.end_array().end_object();
  });
}

// The body is an object from rule index to flag, such as {"0": true, "3": false}, where true
// disables the rule. Entries are collected and checked first and applied afterwards, so one bad
// key or value rejects the request with 400 and changes no rule.
io::Task<Response> set_rules_disabled(const Request& req, const Params&) {
  if (req.body_error) co_return body_rejection(*req.body_error);
  const auto doc = parse_json(req.body);
  if (!doc || !doc->is_object()) co_return render_error(400, kBodyInvalid);
  // A later entry for an index replaces an earlier one.
  std::map<std::int64_t, bool> flags;
  for (const auto& [key, v] : doc->members) {
    const auto index = json_integer(key);
    if (!index || v.kind != JsonValue::Kind::Bool) co_return render_error(400, kBodyInvalid);
    flags[*index] = v.boolean;
  }
  if (const auto engine = tunnel::current_engine()) {
    for (const auto& [index, disabled] : flags) {
      // Indexes outside 0 to 4294967295 are passed over without an error, which also keeps a
      // negative one from turning into a huge value in the cast to size_t.
      if (index < 0 || index > std::int64_t{0xFFFFFFFF}) continue;
      engine->matcher_slot()->set_rule_extra(static_cast<std::size_t>(index), disabled);
    }
  }
  // The answer is the same 204 when no engine is installed and no flag was applied.
  co_return empty_response(204);
}

std::string_view behavior_name(rules::RuleBehavior b) {
  switch (b) {
    case rules::RuleBehavior::Domain: return "Domain";
    case rules::RuleBehavior::IpCidr: return "IPCIDR";
    default: return "Classical";
  }
}

// A provider without a format is listed with an empty text, so the "format" key is present either
// way.
std::string_view format_name(std::optional<rules::RuleFormat> f) {
  if (!f) return "";
  switch (*f) {
    case rules::RuleFormat::Yaml: return "YamlRule";
    case rules::RuleFormat::Text: return "TextRule";
    case rules::RuleFormat::Mrs: return "MrsRule";
  }
  return "";
}

}  // namespace

std::string_view vehicle_type_name(fetch::VehicleType t) {
  switch (t) {
    case fetch::VehicleType::File: return "File";
    case fetch::VehicleType::Http: return "HTTP";
    case fetch::VehicleType::Compatible: return "Compatible";
    case fetch::VehicleType::Inline: return "Inline";
  }
  return "";
}

std::string updated_at_text(std::optional<std::int64_t> unix_seconds) {
  static constexpr std::string_view kNever = "0001-01-01T00:00:00Z";
  // Zero counts as unset, not as the start of 1970; one second later is already a real time,
  // "1970-01-01T00:00:01Z".
  if (!unix_seconds || *unix_seconds == 0) return std::string(kNever);
  // Years outside the calendar the text can express read as never.
  constexpr std::int64_t kMin = -377705116800;  // -9999-01-01
  constexpr std::int64_t kMax = 253402300799;   // 9999-12-31T23:59:59
  // Both bounds are themselves accepted. The fallback on the next step covers a time that passes
  // this test but still cannot be formatted, so the caller gets a time text in each case.
  if (*unix_seconds < kMin || *unix_seconds > kMax) return std::string(kNever);
  return format_rfc3339(utc_from_unix(*unix_seconds)).value_or(std::string(kNever));
}

namespace {

io::Task<Response> get_rule_providers(const Request&, const Params&) {
  auto providers = hub::installed_rule_providers();
  // Sorting by name gives the listing a steady order whatever order the providers are installed
  // in. The spelled-out return type matters: plain deduction would make the projection copy the
  // name for each comparison.
  std::ranges::stable_sort(providers, {}, [](const auto& p) -> const std::string& { return p->name(); });
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("providers").begin_object();
    for (const auto& p : providers) {
      w.key(p->name()).begin_object();
      w.member("behavior", behavior_name(p->behavior()));
      w.member("format", format_name(p->format()));
      w.member("name", p->name());
      w.member("ruleCount", static_cast<std::uint64_t>(p->rule_count()));
      w.member("type", "Rule");
      w.member("vehicleType", vehicle_type_name(p->vehicle_type()));
      const auto at = p->updated_at();
      w.member("updatedAt",
               updated_at_text(at ? std::optional<std::int64_t>(static_cast<std::int64_t>(*at)) : std::nullopt));
      // Written only when there is something to list, so a provider with an empty payload has no
      // "payload" key.
      if (const auto payload = p->payload(); !payload.empty()) w.key("payload").string_array(payload);
      w.end_object();
    }
    w.end_object().end_object();
  });
}

// One controller-started refresh at a time in the process.
std::atomic<bool> rule_update_running{false};

// The runtime is taken by value so that the coroutine's frame holds its own reference across the
// wait for the refresh.
io::Task<Response> update_rule_provider(const Request&, const Params& params, io::RuntimePtr runtime) {
  hub::RuleProviderPtr provider;
  // The search does not stop at a hit, so the last provider of that name is the one refreshed.
  for (auto& p : hub::installed_rule_providers())
    if (p->name() == params.get("name")) provider = std::move(p);
  if (!provider) co_return render_error(404, kNotFound);
  // The exchange tests and claims the flag in one step, so of two simultaneous requests only one
  // sees false and goes on. The lookup comes first so that an unknown name never claims it. No
  // return may be put between this claim and the permit, or the flag would stay set and later
  // refreshes would get 503. The permit holds a null pointer, yet a shared_ptr built with a
  // deleter still runs it when the last owner goes.
  if (rule_update_running.exchange(true)) co_return render_error(503, "Provider update failed");
  // The refresh's work owns the permit: it frees it when the update has
  // ended, even if this request has gone away by then. A download's
  // transfer runs on this task, so it holds no thread of the blocking pool.
  auto permit = std::shared_ptr<void>(nullptr, [](void*) { rule_update_running.store(false); });
  std::optional<std::string> outcome;
  if (runtime) {
    outcome = co_await provider->refresh(*runtime, std::move(permit));
  } else {
    // Without a runtime the update runs on the calling thread, and the permit is freed when this
    // coroutine's own locals are destroyed.
    outcome = provider->update();
  }
  // A value here is a failure and none means success. The client gets a fixed text, not the
  // provider's own.
  if (outcome) co_return render_error(503, "Provider update failed");
  co_return empty_response(204);
}

}  // namespace

void add_rules_routes(RouteTable& family, const RouteContextPtr&) {
  family.add("GET", "/", get_rules);
  family.add("PATCH", "/disable", set_rules_disabled);
}

void add_rule_provider_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("GET", "/", get_rule_providers);
  // The lambda is no coroutine itself: it passes its captured runtime on as a copy, so the running
  // task does not depend on the lambda's captures.
  family.add("PUT", "/{name}", [runtime = context->services.runtime](const Request& req, const Params& params) {
    return update_rule_provider(req, params, runtime);
  });
}

}  // namespace vexa::controller
