// Keeping the geodata files fresh: the start-up check that fetches what the
// rules need and is missing or broken, the periodic refresh every
// `geo-update-interval` hours, and the one-run-at-a-time update that the
// controller's POST /configs/geo also uses.
//
// A download replaces a file only when its digest differs from the file's,
// it is not empty and the reader that will use it accepts it; it is written
// beside the old file, synced and renamed over it, so a failure at any point
// keeps the old file whole. The readers' caches are dropped afterwards.
// A download streams into that file and is checked from there; one past
// the default download cap fails with the size-limit error instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/http_get.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "tls/connector.hpp"

namespace vexa::hub {

enum class GeoOutcome : std::uint8_t { Replaced, Unchanged };
using GeoStepResult = std::expected<GeoOutcome, std::string>;

// One file each: download, compare, check, store, refresh. Blocking.
GeoStepResult update_geoip_dat(const std::string& path, const fetch::HttpGetClientPtr& client);
GeoStepResult update_country_mmdb(const std::string& path, const fetch::HttpGetClientPtr& client);
GeoStepResult update_asn_mmdb(const std::string& path, const fetch::HttpGetClientPtr& client);
GeoStepResult update_geosite(const std::string& path, const fetch::HttpGetClientPtr& client);

// The geodata download client: direct, or through the HTTP proxy that
// VEXA_GEO_DOWNLOAD_PROXY names. `value` is the variable's raw bytes (none:
// unset); the first form reads the environment. https downloads go over
// `tls`.
std::expected<fetch::HttpGetClientPtr, std::string> build_geo_download_client(tls::TlsStreamConnectorPtr tls);
std::expected<fetch::HttpGetClientPtr, std::string> build_geo_download_client(const std::optional<std::string>& value,
                                                                              tls::TlsStreamConnectorPtr tls);

inline constexpr std::string_view kGeoUpdating = "GEO database is updating, skip";
// How long one file's download may take.
inline constexpr io::Duration kGeoDownloadLimit = std::chrono::seconds(90);

// One update run over the files the parsed rules need. A second run while
// one is under way completes at once with kGeoUpdating. A caller that stops
// waiting abandons the run: jobs not yet started are dropped, running ones
// finish, and the next run is admitted only once the last of them has ended.
io::Task<std::expected<void, std::string>> run_geodata_update(io::Runtime& runtime, fetch::HttpGetClientPtr client);

// The periodic updater; no task (and an error line) for an interval that is
// not positive.
std::optional<io::TaskHandle> start_geo_updater(const io::RuntimePtr& runtime, fetch::HttpGetClientPtr client);

// "[GEO] ..." lines of one start-up check; `outcome` none: the job failed
// with `failure` instead of returning.
void log_startup_download(std::string_view label, const std::optional<GeoStepResult>& outcome,
                          std::string_view failure = {});

// Start-up: checks and fetches the files in use, one after the other, then
// starts the periodic updater when `geo-auto-update` is on (its handle).
// Like the updater's, a download's transfer runs on this task, so a server
// that stalls holds no thread of the blocking pool; `limit` bounds each
// download.
io::Task<std::optional<io::TaskHandle>> geodata_startup(io::RuntimePtr runtime, tls::TlsStreamConnectorPtr tls,
                                                        io::Duration limit = kGeoDownloadLimit);

// The start-up check as a task of its own beside the main task, with the
// updater it starts; abort() at shutdown drops both wherever they are.
class GeodataBranch {
 public:
  static GeodataBranch start(const io::RuntimePtr& runtime, tls::TlsStreamConnectorPtr tls);
  void abort();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// POST /configs/geo: one run with a client of its own; on failure logs
// "[GEO] update GEO databases failed: {}" and gives the text to answer 500
// with.
io::Task<std::expected<void, std::string>> update_geodata(io::RuntimePtr runtime, tls::TlsStreamConnectorPtr tls);

}  // namespace vexa::hub
