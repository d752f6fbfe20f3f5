#include "hub/geo_updater.hpp"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/unix_time.hpp"
#include "constant/path.hpp"
#include "fetch/vehicle.hpp"
#include "geodata/loader.hpp"
#include "geodata/mmdb.hpp"
#include "geodata/settings.hpp"
#include "log/log.hpp"
#include "fetch/direct_http_get.hpp"
#include "rules/geo.hpp"
#include "rules/parse.hpp"

namespace vexa::hub {

namespace asio = boost::asio;
using log::LogLevel;

namespace {

constexpr std::string_view kBadProxy = "invalid VEXA_GEO_DOWNLOAD_PROXY: expected an HTTP proxy URL";

// Whether a run holds the right to update.
std::atomic<bool> g_update_in_progress{false};

using Check = std::optional<std::string> (*)(std::span<const std::uint8_t>);

std::optional<std::string> check_geoip_dat(std::span<const std::uint8_t> bytes) {
  if (auto r = geodata::verify_geoip_dat(bytes); !r) return r.error().text();
  return std::nullopt;
}

std::optional<std::string> check_geosite(std::span<const std::uint8_t> bytes) {
  if (auto r = geodata::verify_geosite_dat(bytes); !r) return r.error().text();
  return std::nullopt;
}

// The reader keeps an image of its own: the one copy of a body that the
// download cap bounds.
std::optional<std::string> check_mmdb(std::span<const std::uint8_t> bytes) {
  if (auto r = geodata::MmdbReader::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); !r)
    return r.error().text();
  return std::nullopt;
}

// What one kind's step needs beside its path and client.
struct GeoKind {
  geodata::GeodataUrlSlot slot;
  Check check;
  void (geodata::GeoData::*refresh)();
};

const GeoKind kGeoIpDat{geodata::GeodataUrlSlot::GeoIpDat, check_geoip_dat, &geodata::GeoData::invalidate_geoip_caches};
const GeoKind kCountryMmdb{geodata::GeodataUrlSlot::CountryMmdb, check_mmdb,
                           &geodata::GeoData::clear_country_mmdb_cache};
const GeoKind kAsnMmdb{geodata::GeodataUrlSlot::AsnMmdb, check_mmdb, &geodata::GeoData::clear_mmdb_cache};
const GeoKind kGeoSite{geodata::GeodataUrlSlot::GeoSiteDat, check_geosite,
                       &geodata::GeoData::invalidate_geosite_caches};

// Geodata files set no size limit: the vehicle's cap bounds them.
std::expected<std::shared_ptr<fetch::HttpVehicle>, std::string> geo_vehicle(const std::string& path,
                                                                            const fetch::HttpGetClientPtr& client,
                                                                            const GeoKind& kind,
                                                                            io::Duration limit = kGeoDownloadLimit) {
  return fetch::HttpVehicle::create(geodata::geodata_url(kind.slot), path, "", {}, limit, 0, client);
}

// A step once its transfer has ended: compare, check, store, refresh.
// Blocking.
GeoStepResult settle(fetch::HttpVehicle& vehicle, std::expected<fetch::Content, std::string> body,
                     const GeoKind& kind) {
  if (!body) return std::unexpected(std::move(body.error()));
  // The old file through a mapping: its digest, not a copy of it.
  base::Md5Digest old{};
  if (auto current = fetch::FileImage::open(vehicle.path())) old = base::md5_digest((*current)->bytes());
  // Before the empty test: an empty file and an empty download are equal.
  if (body->digest == old) return GeoOutcome::Unchanged;
  if (body->bytes.empty()) return std::unexpected("geo update: download returned empty data");
  if (auto refused = kind.check(body->bytes)) return std::unexpected(std::move(*refused));
  if (auto saved = vehicle.save(*body); !saved) return std::unexpected(std::move(saved.error()));
  (geodata::GeoData::global().*kind.refresh)();
  return GeoOutcome::Replaced;
}

GeoStepResult update_file(const std::string& path, const fetch::HttpGetClientPtr& client, const GeoKind& kind) {
  auto vehicle = geo_vehicle(path, client, kind);
  if (!vehicle) return std::unexpected(std::move(vehicle.error()));
  return settle(**vehicle, (*vehicle)->read(), kind);
}

// What a step's blocking half gave: its result, or the text of the
// exception that ended it (neither: the job was dropped).
struct StepSlot {
  std::optional<GeoStepResult> result;
  std::optional<std::string> failure;
};

// The same step with its transfer as a task: a server that stalls holds no
// thread of the blocking pool while it keeps the step waiting (up to
// `limit`). The job owns what it touches, `slot` included: its caller may
// be gone meanwhile.
io::Task<void> download_step(io::Runtime& runtime, std::string path, fetch::HttpGetClientPtr client,
                             const GeoKind& kind, std::shared_ptr<StepSlot> slot, io::Duration limit) {
  auto vehicle = geo_vehicle(path, client, kind, limit);
  if (!vehicle) {
    slot->result = std::unexpected(std::move(vehicle.error()));
    co_return;
  }
  auto staged = co_await (*vehicle)->download(runtime);
  std::move_only_function<void()> job = [slot, v = *vehicle, staged = std::move(staged), &kind]() mutable {
    try {
      slot->result = settle(*v,
                            staged ? fetch::HttpVehicle::content_of_download(*staged)
                                   : std::expected<fetch::Content, std::string>(std::unexpected(staged.error())),
                            kind);
    } catch (const std::exception& e) {
      slot->failure = e.what();
    }
  };
  co_await runtime.spawn_blocking(std::move(job));
}

io::Task<GeoStepResult> update_file_task(io::Runtime& runtime, std::string path, fetch::HttpGetClientPtr client,
                                         const GeoKind& kind) {
  auto slot = std::make_shared<StepSlot>();
  co_await download_step(runtime, std::move(path), std::move(client), kind, slot, kGeoDownloadLimit);
  if (slot->result) co_return std::move(*slot->result);
  co_return std::unexpected("geo update task panicked: " + slot->failure.value_or("job dropped"));
}

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// ---- one update run ----

using Job = std::function<io::Task<GeoStepResult>()>;

// What the jobs of one run share. The last holder to let go (the run, or
// the last job of an abandoned run) frees the right to update.
struct RunState {
  std::mutex mutex;
  std::size_t remaining = 0;
  std::optional<std::string> first_failure;
  std::move_only_function<void(boost::system::error_code)> done;  // set while the run waits
  std::atomic<bool> abandoned{false};
  ~RunState() { g_update_in_progress.store(false); }
};

// A job runs as a task of its own, which nobody aborts: a job under way
// when its run is abandoned runs to its end.
io::Task<void> run_job(std::shared_ptr<RunState> st, Job job) {
  std::optional<std::string> failure;
  if (st->abandoned.load()) {
    failure = "geo update task panicked: cancelled";
  } else {
    try {
      if (auto r = co_await job(); !r) failure = std::move(r.error());
    } catch (const std::exception& e) {
      failure = std::string("geo update task panicked: ") + e.what();
    }
  }
  std::move_only_function<void(boost::system::error_code)> done;
  {
    std::lock_guard lock(st->mutex);
    if (failure && !st->first_failure) st->first_failure = std::move(failure);
    if (--st->remaining == 0) done = std::move(st->done);
  }
  st.reset();  // before waking the run, so that its release is the last
  if (done) done({});
}

void start_job(io::Runtime& runtime, std::shared_ptr<RunState> st, Job job) {
  (void)runtime.spawn(run_job(std::move(st), std::move(job)));
}

// Completes once every job of the run has ended (or the wait is cancelled).
io::Task<void> all_jobs_done(const std::shared_ptr<RunState>& st) {
  auto initiate = [st](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(st->mutex);
    auto wake = [h = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
      work.reset();
    };
    if (st->remaining == 0) {
      lock.unlock();
      wake({});
      return;
    }
    st->done = std::move(wake);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<RunState>(st)](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::move_only_function<void(boost::system::error_code)> done;
        {
          std::lock_guard l(s->mutex);
          done = std::move(s->done);
        }
        if (done) done(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(initiate),
                                                                                                 asio::use_awaitable);
}

// Marks the run abandoned when its frame goes before the jobs are done.
struct AbandonOnExit {
  std::weak_ptr<RunState> st;
  ~AbandonOnExit() {
    if (auto s = st.lock()) s->abandoned.store(true);
  }
};

// ---- periodic updater ----

std::uint64_t period_seconds(std::int64_t hours) {
  const auto h = static_cast<std::uint64_t>(hours);
  return h > std::numeric_limits<std::uint64_t>::max() / 3600 ? std::numeric_limits<std::uint64_t>::max() : h * 3600;
}

io::Duration as_duration(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<io::Duration::rep>::max() / 1'000'000'000);
  return seconds > kMax ? io::Duration::max() : std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

io::Duration add_saturating(io::Duration a, io::Duration b) {
  return a > io::Duration::max() - b ? io::Duration::max() : a + b;
}

// The modification time of the first geodata file that has one, or the
// last file's error.
std::expected<std::int64_t, std::string> last_update_time() {
  const auto& home = constant::Path::global();
  std::string error;
  for (const std::string& path : {home.geoip_dat(), home.mmdb(), home.asn(), home.geosite_dat()}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_mtime);
    error = os_error_text(errno);
  }
  return std::unexpected(error);
}

io::Task<void> geo_update_loop(io::RuntimePtr runtime, std::uint64_t period_s, std::int64_t hours,
                               fetch::HttpGetClientPtr client) {
  // Shared with the job: an abort may end this frame while the job runs.
  auto found = std::make_shared<std::expected<std::int64_t, std::string>>(std::unexpected(std::string()));
  std::move_only_function<void()> job = [found] { *found = last_update_time(); };
  co_await runtime->spawn_blocking(std::move(job));
  const auto last = *found;
  if (!last) {
    log::emit_log(LogLevel::Error, "[GEO] Get GEO database update time error: " + last.error());
  } else {
    log::emit_log(LogLevel::Info, "[GEO] last update time " + base::utc_text(*last));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const bool fits = period_s <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - *last);
    if (fits && *last + static_cast<std::int64_t>(period_s) < now) {
      log::emit_log(LogLevel::Info,
                    "[GEO] Database has not been updated for " + std::to_string(period_s) + "s, update now");
      if (auto r = co_await run_geodata_update(*runtime, client); !r)
        log::emit_log(LogLevel::Error, "[GEO] Failed to update GEO database: " + r.error());
    }
  }
  const io::Duration period = as_duration(period_s);
  // Ticks keep to the schedule: after a run longer than the period the next
  // ones follow at once until it has caught up.
  io::Duration next = add_saturating(runtime->now(), period);
  for (;;) {
    const io::Duration now = runtime->now();
    if (next > now) co_await runtime->sleep(next - now);
    log::emit_log(LogLevel::Info, "[GEO] updating database every " + std::to_string(hours) + " hours");
    if (auto r = co_await run_geodata_update(*runtime, client); !r)
      log::emit_log(LogLevel::Error, "[GEO] Failed to update GEO database: " + r.error());
    next = add_saturating(next, period);
  }
}

// ---- start-up ----

// The local file when its reader takes it, else a download into it. The
// file is read and checked on the blocking pool; a download runs as the
// periodic ones do, with only its check and store there.
io::Task<void> startup_one(io::Runtime& runtime, std::string_view label, std::string (constant::Path::*find)() const,
                           const GeoKind& kind, const fetch::HttpGetClientPtr& client, io::Duration limit) {
  const std::string path = (constant::Path::global().*find)();
  auto slot = std::make_shared<StepSlot>();
  std::move_only_function<void()> job = [slot, path, check = kind.check] {
    try {
      if (auto local = fetch::read_file(path); local && !check(local->bytes)) slot->result = GeoOutcome::Unchanged;
    } catch (const std::exception& e) {
      slot->failure = e.what();
    }
  };
  co_await runtime.spawn_blocking(std::move(job));
  if (!slot->result && !slot->failure) {
    try {
      co_await download_step(runtime, path, client, kind, slot, limit);
    } catch (const std::exception& e) {
      slot->failure = e.what();
    }
    // An abort at shutdown ends the check here, not as a failure.
    co_await io::throw_if_aborted();
  }
  const std::string failure = slot->result ? std::string() : slot->failure.value_or("job dropped");
  log_startup_download(label, slot->result, failure);
}

}  // namespace

GeoStepResult update_geoip_dat(const std::string& path, const fetch::HttpGetClientPtr& client) {
  return update_file(path, client, kGeoIpDat);
}

GeoStepResult update_country_mmdb(const std::string& path, const fetch::HttpGetClientPtr& client) {
  return update_file(path, client, kCountryMmdb);
}

GeoStepResult update_asn_mmdb(const std::string& path, const fetch::HttpGetClientPtr& client) {
  return update_file(path, client, kAsnMmdb);
}

GeoStepResult update_geosite(const std::string& path, const fetch::HttpGetClientPtr& client) {
  return update_file(path, client, kGeoSite);
}

std::expected<fetch::HttpGetClientPtr, std::string> build_geo_download_client(tls::TlsStreamConnectorPtr tls) {
  const char* value = std::getenv("VEXA_GEO_DOWNLOAD_PROXY");
  return build_geo_download_client(value ? std::optional<std::string>(value) : std::nullopt, std::move(tls));
}

std::expected<fetch::HttpGetClientPtr, std::string> build_geo_download_client(const std::optional<std::string>& value,
                                                                              tls::TlsStreamConnectorPtr tls) {
  if (!value) return std::make_shared<fetch::DirectHttpGetClient>(nullptr, std::move(tls));
  if (!base::is_utf8(*value)) return std::unexpected("invalid VEXA_GEO_DOWNLOAD_PROXY: non-Unicode value");
  const std::string text(base::trim(*value));
  const auto bad = [] { return std::unexpected(std::string(kBadProxy)); };
  const auto sep = text.find("://");
  if (text.empty() || sep == std::string::npos) return bad();
  const std::string scheme = base::ascii_lower(std::string_view(text).substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad();
  const std::string_view rest = std::string_view(text).substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Only "/" may follow the address: no path, no query, no fragment, not
  // even an empty one.
  if (end != std::string_view::npos && rest.substr(end) != "/") return bad();
  auto url = fetch::parse_http_url(text);
  if (!url || url->host.empty()) return bad();
  // "http://@host:port": an empty user and password are still sent.
  if (url->userinfo.empty() && authority.find('@') != std::string_view::npos) url->userinfo = ":";
  return std::make_shared<fetch::DownloadProxyHttpGetClient>(std::move(*url), std::move(tls));
}

io::Task<std::expected<void, std::string>> run_geodata_update(io::Runtime& runtime, fetch::HttpGetClientPtr client) {
  log::emit_log_str(LogLevel::Info, "[GEO] Start updating GEO database");
  if (g_update_in_progress.exchange(true)) co_return std::unexpected(std::string(kGeoUpdating));
  auto st = std::make_shared<RunState>();
  log::emit_log_str(LogLevel::Info, "[GEO] Updating GEO database");

  std::vector<Job> jobs;
  const auto& use = rules::geodata_in_use();
  // Each job resolves its path when it starts.
  const auto job = [&runtime, &client](std::string (constant::Path::*find)() const, const GeoKind& kind) {
    return Job([&runtime, client, find, &kind] {
      return update_file_task(runtime, (constant::Path::global().*find)(), client, kind);
    });
  };
  if (use.geoip.load()) {
    if (rules::geodata_mode()) jobs.push_back(job(&constant::Path::geoip_dat, kGeoIpDat));
    else jobs.push_back(job(&constant::Path::mmdb, kCountryMmdb));
  }
  if (use.asn.load()) jobs.push_back(job(&constant::Path::asn, kAsnMmdb));
  if (use.geosite.load()) jobs.push_back(job(&constant::Path::geosite_dat, kGeoSite));

  const AbandonOnExit mark{st};
  st->remaining = jobs.size();
  for (auto& job : jobs) start_job(runtime, st, std::move(job));
  co_await all_jobs_done(st);

  std::optional<std::string> failure;
  {
    std::lock_guard lock(st->mutex);
    failure = std::move(st->first_failure);
  }
  if (failure) log::emit_log(LogLevel::Error, "[GEO] update GEO database error: " + *failure);
  st.reset();  // every job has let go: this frees the right to update
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

std::optional<io::TaskHandle> start_geo_updater(const io::RuntimePtr& runtime, fetch::HttpGetClientPtr client) {
  const std::int64_t hours = geodata::geo_update_interval();
  if (hours <= 0) {
    log::emit_log(LogLevel::Error, "[GEO] Invalid update interval: " + std::to_string(hours));
    return std::nullopt;
  }
  return runtime->spawn(geo_update_loop(runtime, period_seconds(hours), hours, std::move(client)));
}

void log_startup_download(std::string_view label, const std::optional<GeoStepResult>& outcome,
                          std::string_view failure) {
  const std::string name(label);
  if (!outcome) {
    log::emit_log(LogLevel::Warning, "[GEO] startup download " + name + " task panicked: " + std::string(failure));
  } else if (!*outcome) {
    log::emit_log(LogLevel::Warning,
                  "[GEO] startup download " + name + " failed (runtime-degrade): " + outcome->error());
  } else if (**outcome == GeoOutcome::Replaced) {
    log::emit_log(LogLevel::Info, "[GEO] " + name + " downloaded at startup");
  }
}

io::Task<std::optional<io::TaskHandle>> geodata_startup(io::RuntimePtr runtime, tls::TlsStreamConnectorPtr tls,
                                                        io::Duration limit) {
  auto built = build_geo_download_client(std::move(tls));
  if (!built) {
    log::emit_log(LogLevel::Error, "[GEO] HTTP client configuration failed: " + built.error());
    co_return std::nullopt;
  }
  fetch::HttpGetClientPtr client = std::move(*built);
  const auto& use = rules::geodata_in_use();
  if (use.geoip.load()) {
    const bool dat = rules::geodata_mode();
    co_await startup_one(*runtime, "GeoIP/MMDB", dat ? &constant::Path::geoip_dat : &constant::Path::mmdb,
                         dat ? kGeoIpDat : kCountryMmdb, client, limit);
  }
  if (use.asn.load()) co_await startup_one(*runtime, "ASN", &constant::Path::asn, kAsnMmdb, client, limit);
  if (use.geosite.load())
    co_await startup_one(*runtime, "GeoSite", &constant::Path::geosite_dat, kGeoSite, client, limit);
  if (geodata::geo_auto_update()) co_return start_geo_updater(runtime, std::move(client));
  co_return std::nullopt;
}

struct GeodataBranch::State {
  std::mutex mutex;
  bool aborted = false;
  io::TaskHandle branch;
  std::optional<io::TaskHandle> updater;
};

namespace {

io::Task<void> geodata_branch(io::RuntimePtr runtime, tls::TlsStreamConnectorPtr tls,
                              std::shared_ptr<GeodataBranch::State> state) {
  auto updater = co_await geodata_startup(runtime, std::move(tls));
  if (!updater) co_return;
  std::lock_guard lock(state->mutex);
  if (state->aborted) updater->abort();
  else state->updater = std::move(updater);
}

}  // namespace

GeodataBranch GeodataBranch::start(const io::RuntimePtr& runtime, tls::TlsStreamConnectorPtr tls) {
  GeodataBranch b;
  b.state_ = std::make_shared<State>();
  auto handle = runtime->spawn(geodata_branch(runtime, std::move(tls), b.state_));
  std::lock_guard lock(b.state_->mutex);
  b.state_->branch = std::move(handle);
  return b;
}

void GeodataBranch::abort() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->aborted = true;
  state_->branch.abort();
  if (state_->updater) state_->updater->abort();
}

io::Task<std::expected<void, std::string>> update_geodata(io::RuntimePtr runtime, tls::TlsStreamConnectorPtr tls) {
  auto client = build_geo_download_client(std::move(tls));
  std::expected<void, std::string> outcome;
  if (!client) outcome = std::unexpected(std::move(client.error()));
  else outcome = co_await run_geodata_update(*runtime, std::move(*client));
  if (!outcome) log::emit_log(LogLevel::Error, "[GEO] update GEO databases failed: " + outcome.error());
  co_return outcome;
}

}  // namespace vexa::hub
