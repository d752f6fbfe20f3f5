// Fuzz target of the subscription converter over its scheme table: any body
// gives mappings or the one error; every mapping is named, and the names
// of one body are all different.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "convert/converter.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::convert;
  using vexa::fuzz::check;
  const auto result = convert_subscription(vexa::base::ConstByteSpan(data, size));
  if (!result) {
    check(result.error() == kFormatInvalid);
    return 0;
  }
  check(!result->empty());
  std::set<std::string> names;
  for (const ProxyMapping& mapping : *result) {
    const ConvValue* name = find(mapping, "name");
    check(name != nullptr);
    const auto* bytes = name->get_if<ConvBytes>();
    check(bytes != nullptr);
    check(names.insert(bytes->bytes).second);
    (void)find_non_utf8(mapping);
    (void)describe(mapping);
  }
  return 0;
}
