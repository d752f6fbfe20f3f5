// Fuzz target of the VMess JSON reader: any bytes give a value or none,
// its containers never nested deeper than the limit; the cursor stays inside the input and
// unwinds its depth; every text the reader makes (strings and keys) is
// UTF-8, whatever the input held; and numbers are texts of the input.
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "convert/json.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vexa::convert;
using vexa::fuzz::check;

// `around` counts the containers that hold `value`; a container is one
// level more, a scalar inside the deepest allowed container is fine.
void check_value(std::string_view input, const ConvValue& value, std::size_t around) {
  const bool container = value.is(ConvKind::Array) || value.is(ConvKind::Object);
  if (container) check(around + 1 <= kJsonMaxDepth);
  if (const auto* text = value.get_if<std::string>()) check(vexa::base::is_utf8(*text));
  if (const auto* number = value.get_if<ConvNumber>()) {
    check(!number->text.empty() && input.find(number->text) != std::string_view::npos);
  }
  check(!value.is(ConvKind::Bytes) && !value.is(ConvKind::Int));
  if (const auto* items = value.get_if<ConvArray>()) {
    for (const ConvValue& item : *items) check_value(input, item, around + 1);
  }
  if (const auto* members = value.get_if<ConvObject>()) {
    for (const auto& [key, member] : *members) {
      check(vexa::base::is_utf8(key));
      check_value(input, member, around + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  JsonCursor cursor{input};
  const auto value = parse_json_value(cursor);
  check(cursor.depth == 0);
  if (value) {
    check(cursor.pos <= input.size());
    check_value(input, *value, 0);
  }
  return 0;
}
