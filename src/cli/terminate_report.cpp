/*
 * Asks the C++ ABI for the type of the exception in flight, rethrows it to reach what(), and
 * aborts.
 */
#include "cli/terminate_report.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vexa::cli {

void report_terminate() noexcept {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) {
    std::fputs("terminate called without an active exception\n", stderr);
    std::abort();
  }
  std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", type->name());
  // A bare throw without an exception in flight would call std::terminate again, so the check
  // above has to come first.
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  what():  %s\n", e.what());
  } catch (...) {
  }
  std::abort();
}

}  // namespace vexa::cli
