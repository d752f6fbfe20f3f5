// What the daemon writes when std::terminate ends it.
#pragma once

namespace vexa::cli {

// Writes to standard error why the process ends (the type and what() of the
// exception in flight, or that there is none) and aborts. The type is named
// as the compiler mangles it ("St13runtime_error"): the library's own
// handler demangles it, and its demangler is 50 KB of the router binary.
[[noreturn]] void report_terminate() noexcept;

}  // namespace vexa::cli
