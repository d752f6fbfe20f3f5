#include "psl/registrable.hpp"

#include <libpsl.h>

#include <string>

namespace vexa::psl {

namespace {

// libpsl wants a lower-case C string and accepts some names this lookup
// refuses ("a..b" would yield "a..b"), so the name is checked and copied.
bool well_formed(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  char previous = 0;
  for (const char c : name) {
    if (c == '\0' || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> registrable_domain(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!well_formed(name)) return std::nullopt;
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* found = psl_registrable_domain(psl_builtin(), lowered.c_str());
  if (found == nullptr) return std::nullopt;
  return host.substr(static_cast<std::size_t>(found - lowered.c_str()));
}

}  // namespace vexa::psl
