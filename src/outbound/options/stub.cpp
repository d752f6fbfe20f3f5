/*
 * Composes the messages for protocols and facilities that are not built yet. The table holds one
 * text per Facility, facility_text looks it up by position, and the two not_built_yet overloads
 * put it, or nothing, behind the protocol's type.
 */
#include "outbound/options/stub.hpp"

#include <array>
#include <string>
#include <utility>

namespace vexa::outbound::options {

namespace {

constexpr std::array<std::pair<Facility, std::string_view>, 8> kFacilities = {{
    {Facility::ClientCertificate, "client certificate"},
    {Facility::Reality, "REALITY"},
    {Facility::Ech, "ECH"},
    {Facility::ShadowTls, "ShadowTLS"},
    {Facility::VlessEncryption, "VLESS encryption"},
    {Facility::Kcp, "KCP"},
    {Facility::SudokuTablesSshKeys, "Sudoku tables, SSH keys"},
    {Facility::SimpleObfs, "simple-obfs"},
}};

// Each row sits at its enumerator, so a facility added without its text
// does not compile.
static_assert([] {
  for (std::size_t i = 0; i < kFacilities.size(); ++i)
    if (static_cast<std::size_t>(kFacilities[i].first) != i || kFacilities[i].second.empty()) return false;
  // SimpleObfs stands for the last enumerator here: its value 7 plus 1 equals the 8 rows.
  return static_cast<std::size_t>(Facility::SimpleObfs) + 1 == kFacilities.size();
}());

}  // namespace

// The index is not checked at run time; it relies on the row order asserted above.
std::string_view facility_text(Facility facility) { return kFacilities[static_cast<std::size_t>(facility)].second; }

base::BaseError not_built_yet(std::string_view type, Facility facility) {
  // For type "vless" and Facility::Ech the text becomes "vless: outbound not built yet (ECH)".
  std::string text(type);
  text += ": outbound not built yet (";
  text += facility_text(facility);
  text += ')';
  return base::BaseError::message(std::move(text));
}

base::BaseError not_built_yet(std::string_view type) {
  return base::BaseError::message(std::string(type) + ": outbound not built yet");
}

}  // namespace vexa::outbound::options
