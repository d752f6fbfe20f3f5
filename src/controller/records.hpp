// How the controller shows an outbound: the proxy record (every outbound,
// groups included, on the proxies routes), the group record (groups on the
// group routes), and the delay-test parameters the delay routes share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/json.hpp"
#include "controller/router.hpp"
#include "group/proxy.hpp"

namespace vexa::controller {

void write_proxy_record(JsonWriter& w, const group::Proxy& proxy);

// What a group adds to the proxy record on the group routes.
struct GroupFields {
  const std::vector<std::string>& all;
  const std::string& test_url;
  const std::string& icon;
  const std::optional<std::string>& now;  // absent: no "now" key at all
  bool hidden;
};
void write_group_record(JsonWriter& w, const group::Proxy& proxy, const GroupFields& group);

// The parameters of a delay query: decoded as a form (percent escapes, '+'
// as space), names exact, a repeated name keeps its last value.
using QueryMap = std::map<std::string, std::string, std::less<>>;
QueryMap parse_form_query(std::string_view query);

struct DelayParams {
  std::string url;
  std::int64_t timeout_ms = 0;  // 0 or more
  group::ExpectedStatus expected;
};

// None means 400 "Body invalid". `max_timeout` is 32767 for a proxy test
// and 2147483647 for a group test.
std::optional<DelayParams> read_delay_params(const QueryMap& query, std::int64_t max_timeout);

// The whole answer of a proxy's delay test: 200 {"delay":d}, 400, 503
// "An error occurred in the delay test" or 504 "Timeout".
io::Task<Response> test_proxy_delay(group::ProxyPtr proxy, QueryMap query);

}  // namespace vexa::controller
