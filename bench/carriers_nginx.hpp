// bench-carriers' rows through nginx: WebSocket through its proxy with
// Upgrade, gun through grpc_pass, each against plain TCP through nginx's
// `stream` proxy in the same run.
#pragma once

#include <cstddef>
#include <string_view>

namespace vexa::bench {

// Moves `mib` MiB client to server over each road; a non-empty `only`
// names the rows to run ("wsnginx,gunnginx"). Says so and returns when
// nginx is not installed.
void run_nginx_carriers(std::size_t mib, std::string_view only = {});

}  // namespace vexa::bench
