// Proxy names unique within one conversion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vexa::convert {

// Every name handed out so far, with the repeats of it seen; one per
// conversion run.
class NameCounter {
 public:
  // The first use of a name keeps it; a repeat gets "-" and its repeat
  // number with at least two digits (N, N-01, N-02, ...). A generated name
  // is itself recorded, so a later link named N-01 becomes N-01-01 rather
  // than a second N-01 that would be dropped as a repeat; a generated name
  // already taken moves on to the next number.
  std::string unique_proxy_name(std::string_view name);

 private:
  std::map<std::string, std::uint64_t, std::less<>> seen_;
};

inline std::string unique_proxy_name(NameCounter& counter, std::string_view name) {
  return counter.unique_proxy_name(name);
}

}  // namespace vexa::convert
