#include "outbound/ssr/obfs.hpp"

#include <array>
#include <string>

#include "outbound/ssr/obfs_http.hpp"
#include "outbound/ssr/obfs_random_head.hpp"

namespace vexa::outbound::ssr {

namespace {

using proto::ssr::ObfsBase;

ObfsPtr make_plain(const ObfsBase&, rt::RuntimeRand&) { return std::make_unique<Plain>(); }
ObfsPtr make_http_simple(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<HttpObfs>(base, false); }
ObfsPtr make_http_post(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<HttpObfs>(base, true); }
ObfsPtr make_random_head(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<RandomHead>(base); }

struct ObfsRow {
  std::string_view name;
  ObfsPtr (*make)(const ObfsBase&, rt::RuntimeRand&);
  std::size_t overhead;
};

constexpr std::array kObfsRows = {
    ObfsRow{"plain", &make_plain, 0},
    ObfsRow{"http_simple", &make_http_simple, 0},
    ObfsRow{"http_post", &make_http_post, 0},
    ObfsRow{"random_head", &make_random_head, 0},
};

}  // namespace

base::Result<MadeObfs> new_obfs(std::string_view name, const ObfsBase& base, rt::RuntimeRand& rng) {
  for (const ObfsRow& row : kObfsRows)
    if (row.name == name) return MadeObfs{row.make(base, rng), row.overhead};
  return base::fail(base::message("Obfs " + std::string(name) + " not supported"));
}

}  // namespace vexa::outbound::ssr
