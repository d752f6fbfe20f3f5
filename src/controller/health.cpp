// GET /vexa/health: whether the TUN inbound is up and which generation
// runs, and whether the DNS server listens on IPv4 and IPv6.
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "hub/apply_tun.hpp"
#include "hub/reload_guard.hpp"
#include "hub/tun_repair.hpp"
#include "tun/services.hpp"

namespace vexa::controller {

// Gives the text for a failure's `kind` in the health answer; a kind with no case of its own reads
// "other".
std::string_view tun_failure_kind_name(base::IoErrorKind kind) {
  using K = base::IoErrorKind;
  switch (kind) {
    case K::NotFound: return "not_found";
    case K::PermissionDenied: return "permission_denied";
    case K::ConnectionRefused: return "connection_refused";
    case K::ConnectionReset: return "connection_reset";
    case K::HostUnreachable: return "host_unreachable";
    case K::NetworkUnreachable: return "network_unreachable";
    case K::ConnectionAborted: return "connection_aborted";
    case K::NotConnected: return "not_connected";
    case K::AddrInUse: return "address_in_use";
    case K::AddrNotAvailable: return "address_not_available";
    case K::BrokenPipe: return "broken_pipe";
    case K::AlreadyExists: return "already_exists";
    case K::WouldBlock: return "would_block";
    case K::InvalidInput: return "invalid_input";
    case K::InvalidData: return "invalid_data";
    case K::TimedOut: return "timed_out";
    case K::WriteZero: return "write_zero";
    case K::Interrupted: return "interrupted";
    case K::Unsupported: return "unsupported";
    case K::UnexpectedEof: return "unexpected_eof";
    case K::OutOfMemory: return "out_of_memory";
    default: return "other";
  }
}

// The order of the tests decides. Shutdown outranks everything, and a present owner is judged
// before `enabled` and `stopped` are looked at. With `stopped` and `repairing` both set, the
// result is "repairing" while an owner is present but "stopped" without one.
std::string_view tun_health_state(const tun::TunOwnerStatus& s, bool shutting_down, bool repairing) {
  if (shutting_down) return "stopped";
  if (s.owner_present) return repairing ? "repairing" : s.healthy ? "healthy" : "failed";
  if (!s.enabled || s.stopped) return "stopped";
  if (repairing) return "repairing";
  return s.healthy ? "healthy" : "failed";
}

namespace {

io::Task<Response> get_health(RouteContextPtr context, const Request&, const Params&) {
  // Without TUN services a default status stands in, so the answer keeps the same shape.
  const auto tun = context->services.tun ? context->services.tun->owner.status() : tun::TunOwnerStatus{};
  // Both flags are copied out in one call, but apart from the owner status above, so the two may
  // be moments apart.
  const auto [shutting_down, repairing] = hub::tun_repair_context().with([](const hub::TunRepairState& s) {
    return std::pair{s.shutting_down, s.repairing};
  });
  const auto dns = context->dns_readiness();
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("tun").begin_object();
    w.member("state", tun_health_state(tun, shutting_down, repairing));
    w.member("generation", tun.generation);
    // The key is written in either case: null without a failure, an object with one.
    w.key("failure");
    if (!tun.failure) {
      w.null();
    } else {
      w.begin_object();
      w.member("component", tun.failure->component);
      w.member("kind", tun_failure_kind_name(tun.failure->kind));
      // -1 stands for a failure that carries no OS error number.
      write_i64_entry(w, "errno", tun.failure->raw_os_error.value_or(-1));
      w.end_object();
    }
    w.end_object();
    w.key("dns").begin_object().member("ipv4_ready", dns.ipv4_ready).member("ipv6_ready", dns.ipv6_ready).end_object();
    w.end_object();
  });
}

// The permit: a request that finds one under way is turned away at once;
// the repair keeps it until it ends, even when its client has gone.
struct RepairPermit {
  // Does not set the flag itself: build a permit only after winning the exchange in `repair_tun`,
  // because the destructor clears the flag unconditionally.
  explicit RepairPermit(tun::TunServicesPtr t) : tun(std::move(t)) {}
  ~RepairPermit() { tun->repair_request_running = false; }
  // Shared ownership keeps the services alive until the destructor has cleared their flag.
  tun::TunServicesPtr tun;
};

io::Task<Response> repair_tun(RouteContextPtr context, const Request&, const Params&) {
  auto tun = context->services.tun;
  if (!tun) co_return render_error(503, "TUN repair failed");
  // Setting the flag and reading its old value are one step, so of two simultaneous requests one
  // sees false and goes on, and the other sees true and gets 409. The loser must return before a
  // permit exists, or it would clear the winner's flag.
  if (tun->repair_request_running.exchange(true)) co_return render_error(409, "TUN repair conflict");
  // Held by shared_ptr because std::function needs a copyable callable; the flag clears when the
  // last copy goes.
  auto permit = std::make_shared<RepairPermit>(tun);
  using Outcome = std::optional<std::expected<hub::RepairedGenerations, hub::TunRepairError>>;
  // The outcome has two layers: an empty optional means the repair threw, while an expected holds
  // either the generations or a repair error.
  std::function<Outcome()> job = [permit]() -> Outcome {
    try {
      return hub::tun_in_process_repair(*permit->tun);
    } catch (...) {
      return std::nullopt;
    }
  };
  // Leaves the permit to the job, so its life follows the repair and not this coroutine's frame.
  permit.reset();
  const auto outcome = co_await hub::on_blocking_pool(*context->services.runtime, std::move(job));
  if (!outcome) co_return render_error(503, "TUN repair failed");
  if (!*outcome)
    co_return render_error(outcome->error().is_conflict() ? 409 : 503,
                           outcome->error().is_conflict() ? "TUN repair conflict" : "TUN repair failed");
  // The first dereference opens the optional, the second the expected; both were checked above.
  const auto [old_generation, new_generation] = **outcome;
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().member("old_generation", old_generation).member("new_generation", new_generation).end_object();
  });
}

io::Task<Response> flush_fake_ip_cache(RouteContextPtr context, const Request&, const Params&) {
  // A returned value is the error text, sent as a 400; an empty one means success.
  if (auto error = context->flush_fake_ip()) co_return render_error_owned(400, *error);
  co_return empty_response(204);
}

}  // namespace

void add_health_routes(RouteTable& top, const RouteContextPtr& context) {
  top.add("GET", "/vexa/health", with_context(context, get_health));
}
void add_tun_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("POST", "/repair", with_context(context, repair_tun));
}
void add_cache_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("POST", "/fakeip/flush", with_context(context, flush_fake_ip_cache));
}

}  // namespace vexa::controller
