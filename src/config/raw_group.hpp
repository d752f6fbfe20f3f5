// The entries of `proxy-groups:`: their record, the extra keys read from the
// entry as written, and the order in which groups are built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/decode.hpp"

namespace vexa::config {

struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  std::int32_t interval = 0;  // seconds
  std::int32_t timeout = 0;   // milliseconds
  std::int32_t max_failed_times = 0;
  std::optional<bool> lazy;  // absent or null: true
  std::optional<bool> disable_udp;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string expected_status;
  std::optional<bool> include_all;
  std::optional<bool> include_all_proxies;
  std::optional<bool> include_all_providers;
  std::optional<bool> hidden;
  std::string icon;

  bool is_lazy() const { return lazy.value_or(true); }
};

template <>
struct Decode<GroupCommonOption> {
  static Decoded<GroupCommonOption> read(const Node& n, const DecodeContext& c);
};

// The entry with every text key's ASCII letters lowered; of two keys equal
// after lowering the first written is kept.
Node group_mapping_from_entries(const Node& entry);

// `tolerance` by its exact key: an integer's low 16 bits (-1 is 65535);
// absent or any other kind is 0.
std::uint16_t parse_url_test_tolerance(const Node& entry);
// `strategy` by its exact key: a text as written, else "consistent-hashing".
std::string load_balance_strategy(const Node& entry);

// Puts the entries in an order where every group comes after the groups its
// `proxies` list names; independent groups keep their written order.
// Errors: "ProxyGroup: <name error>", "ProxyGroup <g>: proxies is not a
// slice", "ProxyGroup <g>: <member name error>", "ProxyGroup <g>: duplicate
// group name", "loop is detected in ProxyGroup, please check following
// ProxyGroups: [A B]".
base::Result<void> order_proxy_groups(std::vector<Node>& entries);

}  // namespace vexa::config
