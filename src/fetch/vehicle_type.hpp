// Where a provider's content comes from. Rule and proxy providers share the
// codes; the controller shows each as its name.
#pragma once

#include <cstdint>

namespace vexa::fetch {

enum class VehicleType : std::uint8_t { File = 0, Http = 1, Compatible = 2, Inline = 3 };

}  // namespace vexa::fetch
