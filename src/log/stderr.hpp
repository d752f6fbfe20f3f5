// Writes to standard error in one piece per call, so that lines written by
// different threads never interleave within a line.
#pragma once

#include <string_view>

namespace vexa::log {

// Writes `text` and a line end. A standard error that cannot be written (a
// closed pipe, a full disk) loses the line: there is nowhere left to report
// that failure.
void write_stderr_line(std::string_view text);

}  // namespace vexa::log
