// bench-carriers' memory rows for HTTP/2: idle connections, idle gun
// streams on one connection, and the gun pool over many dial/close cycles.
#pragma once

#include <string_view>

namespace vexa::bench {

// A non-empty `only` names the rows to run ("h2idle,gunidle,gunpool").
void run_h2_memory(std::string_view only = {});

}  // namespace vexa::bench
