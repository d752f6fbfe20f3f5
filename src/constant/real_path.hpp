// Symbolic-link resolution for paths that may not exist yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::constant {

// Resolves every symbolic link in the part of `path` that exists, the way the
// kernel would while opening it, and cleans the part that does not exist
// lexically. A relative path is taken from the working directory; when that
// cannot be read the result is the lexical clean of the path. Gives nullopt
// when a link cannot be read or links nest too deeply (a loop), which
// callers must treat as a refusal.
// The working directory, or nullopt when it cannot be read.
std::optional<std::string> current_dir();

std::optional<std::string> real_path_lenient(std::string_view path);

}  // namespace vexa::constant
