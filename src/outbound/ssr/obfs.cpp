#include "outbound/ssr/obfs.hpp"

#include <array>
#include <string>

namespace vexa::outbound::ssr {

namespace {

using proto::ssr::ObfsBase;

ObfsPtr make_plain(const ObfsBase&, rt::RuntimeRand&) { return std::make_unique<Plain>(); }

struct ObfsRow {
  std::string_view name;
  ObfsPtr (*make)(const ObfsBase&, rt::RuntimeRand&);
  std::size_t overhead;
};

constexpr std::array kObfsRows = {
    ObfsRow{"plain", &make_plain, 0},
};

}  // namespace

base::Result<MadeObfs> new_obfs(std::string_view name, const ObfsBase& base, rt::RuntimeRand& rng) {
  for (const ObfsRow& row : kObfsRows)
    if (row.name == name) return MadeObfs{row.make(base, rng), row.overhead};
  return base::fail(base::message("Obfs " + std::string(name) + " not supported"));
}

}  // namespace vexa::outbound::ssr
