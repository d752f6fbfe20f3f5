// Fuzz target of the UUID text parser. A text it takes is one UUID written
// back in lower case, byte for byte; a text it refuses names a position
// inside the text, or its wrong length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::fuzz::check;

std::string written(const vexa::base::Uuid& uuid) {
  const std::string hex = vexa::base::hex_lower(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uuid = vexa::base::parse_uuid(text);
  if (uuid) {
    check(written(*uuid) == vexa::base::ascii_lower(text));
    return 0;
  }
  if (size != 36) {
    check(uuid.error().starts_with("invalid length: "));
    return 0;
  }
  const std::string_view error = uuid.error();
  const std::size_t at = error.find(" at position ");
  check(at != std::string_view::npos);
  const int position = std::atoi(std::string(error.substr(at + 13)).c_str());
  check(position >= 1 && position <= 36);
  return 0;
}
