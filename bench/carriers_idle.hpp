// bench-carriers' memory rows for HTTP/2: idle connections, idle gun
// streams on one connection, and the gun pool over many dial/close cycles.
#pragma once

#include <string_view>

namespace vexa::bench {

// A non-empty `only` names the rows to run ("h2idle,gunidle,gunpool").
// Each runs in a run of this program of its own, started with the row's
// name and kMemoryRowAlone as its arguments after the volume.
void run_h2_memory(std::string_view only = {});

inline constexpr const char* kMemoryRowAlone = "--memory-row-alone";
// That run's row: one of the names above.
void run_h2_memory_row(std::string_view row);

}  // namespace vexa::bench
