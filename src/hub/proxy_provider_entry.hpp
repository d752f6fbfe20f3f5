// One `proxy-providers` entry read and checked: its keys lowered, the
// required ones present, the record decoded, and the settings no build of
// this program carries refused. Nothing is built or read from disk here;
// the provider itself is made by build_proxy_providers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/decode.hpp"
#include "config/node.hpp"
#include "constant/path.hpp"
#include "fetch/http_get.hpp"
#include "group/health_check.hpp"
#include "hub/provider_proxies.hpp"

namespace vexa::hub {

struct ProviderHealthSchema {
  bool enable = false;
  std::string url = {};
  std::int32_t interval = 0;  // seconds; 0: 300 when enabled
  std::int32_t timeout = 0;   // milliseconds; 0: 5000
  bool lazy = true;
  std::string expected_status = {};
};

struct OverrideProxyName {
  std::string pattern = {};
  std::string target = {};
};

struct ProviderOverrideSchema {
  std::optional<bool> tfo = {}, mptcp = {}, udp = {}, udp_over_tcp = {};
  std::optional<std::string> up = {}, down = {}, dialer_proxy = {};
  std::optional<bool> skip_cert_verify = {};
  std::optional<std::string> interface_name = {};
  std::optional<std::int32_t> routing_mark = {};
  std::optional<std::string> ip_version = {};
  std::optional<std::string> additional_prefix = {}, additional_suffix = {};
  std::vector<OverrideProxyName> proxy_name = {};

  ProviderOverride values() const;
};

// Header names in byte order (the file's order is not kept), each with its
// texts in list order.
using ProviderHeaders = config::NamedMap<std::vector<std::string>>;

struct ProxyProviderSchema {
  std::string type = {};
  std::string path = {};
  std::string url = {};
  std::string proxy = {};
  std::int32_t interval = 0;
  std::string filter = {};
  std::string exclude_filter = {};
  std::string exclude_type = {};
  std::string dialer_proxy = {};
  std::int64_t size_limit = 0;
  std::vector<config::Node> payload = {};  // mappings, as written
  std::optional<ProviderHealthSchema> health_check = {};
  std::optional<ProviderOverrideSchema> override_ = {};
  ProviderHeaders header = {};
};

// A checked entry: the record, with the ranges its health check expects.
struct ProviderEntry {
  ProxyProviderSchema schema;
  group::ExpectedStatus expected_status = {};
};

// The entry as its keys and values allow it to be built, or the first
// refusal: the missing `type` and health-check `enable` (both named in one
// text), the record's decoding error, the expected-status ranges', or the
// filter settings this build refuses.
base::Result<ProviderEntry> read_proxy_provider_entry(const config::Node& entry);

// The provider's health check, with no proxies yet and not started.
group::HealthCheckOptions provider_health_options(const ProviderEntry& entry);

// `exclude-type` split at every '|', empty pieces kept; none for "".
std::vector<std::string> provider_exclude_types(std::string_view text);

// Where an http provider keeps its download: `path` resolved and checked,
// or, without one, "proxies/<md5 of the url>" under the home directory.
// A file provider's path is resolved and checked alike.
base::Result<std::string> provider_content_path(const ProxyProviderSchema& schema, const constant::Path& path);

// The request headers of a download, one pair per text.
fetch::HeaderList provider_header_pairs(const ProviderHeaders& headers);

// The body limit of a proxy provider's download: `size-limit`, or the
// proxy providers' cap when it is 0 or negative.
std::uint64_t provider_size_limit(std::int64_t size_limit);

}  // namespace vexa::hub
