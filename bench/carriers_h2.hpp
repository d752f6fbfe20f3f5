// bench-carriers' HTTP/2 part (h2 and gun against plain TCP).
#pragma once

#include <cstddef>

namespace vexa::bench {

// Moves `mib` MiB one way over TCP, h2 and gun, and prints each rate.
void run_h2_carriers(std::size_t mib);

}  // namespace vexa::bench
