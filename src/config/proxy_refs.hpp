// Checks on proxy names and `dialer-proxy` references, run while the proxy
// table is built.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"

namespace vexa::config {

// The name written where a proxy name is expected: null or absent gives the
// empty text, a text itself, a number its YAML text (8080, .inf); anything
// else fails with "name must be a string, got <value in diagnostic notation>".
base::Result<std::string> proxy_name_from_value(const Node* value);

struct DialerProxyRef {
  std::string name;          // the entry's name in the proxy table
  std::string dialer_proxy;  // empty: the entry dials directly
};

// `entries` holds every entry of the proxy table in its iteration order.
// Fails with "proxy [N] dialer-proxy [D] not found" when a dialer proxy names
// no entry, then with "proxy [S] has circular dialer-proxy dependency" when
// following the references from S comes back to a name already on the chain.
base::Result<void> check_dialer_proxy_refs(std::span<const DialerProxyRef> entries);

// The same over a proxy table mapping names to proxies that answer
// proxy_info() with a `dialer_proxy` text; proxy_info is asked once per entry.
template <class Table>
base::Result<void> check_dialer_proxies(const Table& table) {
  std::vector<DialerProxyRef> refs;
  refs.reserve(table.size());
  for (const auto& [name, proxy] : table) refs.push_back(DialerProxyRef{name, proxy->proxy_info().dialer_proxy});
  return check_dialer_proxy_refs(refs);
}

}  // namespace vexa::config
