// bench-carriers' HTTP/2 part (h2 and gun against plain TCP).
#pragma once

#include <cstddef>
#include <string_view>

namespace vexa::bench {

// Moves `mib` MiB one way over TCP and each HTTP/2 carrier, and prints
// each rate; a non-empty `only` names the rows to run
// ("h2,gun,h2down,gundown,gunopen,xhttp1,xhttpP").
void run_h2_carriers(std::size_t mib, std::string_view only = {});

}  // namespace vexa::bench
