// The apply step that turns `rule-providers` entries into providers, and
// the one that registers and loads them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"
#include "constant/path.hpp"
#include "fetch/http_get.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "rules/provider.hpp"
#include "tls/connector.hpp"

namespace vexa::hub {

using RuleProviderPtr = std::shared_ptr<rules::NamedRuleProvider>;

// The client a provider download goes through: dialled direct, the
// server's certificate verified by `tls`. It keeps no state between calls.
fetch::HttpGetClientPtr download_client(tls::TlsStreamConnectorPtr tls);

// One entry: its behaviour, format and vehicle checked in that order;
// errors read "rule-provider {name}: ...". Downloads run their background
// pulls on `runtime`, https ones over `tls`.
base::Result<RuleProviderPtr> build_rule_provider(std::string_view name, const config::Node& entry,
                                                  const constant::Path& path, io::RuntimePtr runtime = nullptr,
                                                  tls::TlsStreamConnectorPtr tls = nullptr);

// Replaces the registry whole (RULE-SET rules never see a gap), closes the
// providers it replaced, then loads each new provider once on the
// runtime's blocking pool (file reads and parsing never hold a worker); a
// load error is logged as "initial rule provider {} error: {}" and loading
// goes on. Without a runtime the loads run on the caller's thread.
// The providers the last apply installed, in configuration order.
std::vector<RuleProviderPtr> installed_rule_providers();

io::Task<void> install_rule_providers(std::vector<RuleProviderPtr> providers, io::RuntimePtr runtime);

}  // namespace vexa::hub
