// Checks at configure time that clang can build a libFuzzer target against
// this standard library (std::expected included).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::expected<std::string, int> e(std::string(reinterpret_cast<const char*>(data), size));
  return e ? 0 : 1;
}
