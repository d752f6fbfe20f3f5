// The same pure library with nothing planted: compiles.
#include <string>
#include <vector>

std::size_t pure_guard_plain(const std::vector<std::string>& items) { return items.size(); }
