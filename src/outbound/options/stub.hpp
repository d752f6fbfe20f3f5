// The one list of temporary refusals. An entry whose protocol, or a facility
// its protocol needs, is not built yet fails at load with one of these texts,
// never later at its first dial; the issue that builds a facility removes its
// row, and the entries that reached it go on to the next step.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vexa::outbound::options {

enum class Facility : std::uint8_t {
  ClientCertificate,
  Reality,
  Ech,
  ShadowTls,
  VlessEncryption,
  Kcp,
  SudokuTablesSshKeys,
  SimpleObfs,
};

// How a facility is named inside its refusal.
std::string_view facility_text(Facility facility);

// "{type}: outbound not built yet ({facility})", `type` as written.
base::BaseError not_built_yet(std::string_view type, Facility facility);
// "{type}: outbound not built yet": every step of the type passed, but the
// outbound itself comes later.
base::BaseError not_built_yet(std::string_view type);

}  // namespace vexa::outbound::options
