// An error as text in checks and failure messages.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vexa::testing {

// The error's message; "<no error>" where a result held none.
inline std::string error_text(const base::ErrorPtr& e) { return e ? e->message() : "<no error>"; }

}  // namespace vexa::testing
