/*
 * Finds a disguise plugin by its configuration name and makes it. One constant table ties each
 * name to a factory and to the bytes its disguise adds, and new_obfs returns both from the
 * matching row. The table holds plain function pointers, so the factories share one signature even
 * where they ignore an argument.
 */
#include "outbound/ssr/obfs.hpp"

#include <array>
#include <string>

#include "outbound/ssr/obfs_http.hpp"
#include "outbound/ssr/obfs_random_head.hpp"
#include "outbound/ssr/obfs_tls12.hpp"

namespace vexa::outbound::ssr {

namespace {

using proto::ssr::ObfsBase;

ObfsPtr make_plain(const ObfsBase&, rt::RuntimeRand&) { return std::make_unique<Plain>(); }
ObfsPtr make_http_simple(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<HttpObfs>(base, false); }
ObfsPtr make_http_post(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<HttpObfs>(base, true); }
ObfsPtr make_random_head(const ObfsBase& base, rt::RuntimeRand&) { return std::make_unique<RandomHead>(base); }

// Each plugin object has a client id of its own, drawn as it is made.
template <bool Fastauth>
ObfsPtr make_tls12(const ObfsBase& base, rt::RuntimeRand& rng) {
  std::array<std::uint8_t, proto::ssr::kClientIdLen> client_id{};
  rng.fill_bytes(client_id);
  return std::make_unique<Tls12Ticket>(base, client_id, Fastauth);
}

struct ObfsRow {
  std::string_view name;
  ObfsPtr (*make)(const ObfsBase&, rt::RuntimeRand&);
  std::size_t overhead;
};

// The two HTTP names share one class, as do the two tls1.2 names; within each pair only the flag
// given to the constructor differs.
constexpr std::array kObfsRows = {
    ObfsRow{"plain", &make_plain, 0},
    ObfsRow{"http_simple", &make_http_simple, 0},
    ObfsRow{"http_post", &make_http_post, 0},
    ObfsRow{"random_head", &make_random_head, 0},
    // The disguise puts a TLS record header in front of what it carries.
    ObfsRow{"tls1.2_ticket_auth", &make_tls12<false>, proto::ssr::kRecordHeaderLen},
    ObfsRow{"tls1.2_ticket_fastauth", &make_tls12<true>, proto::ssr::kRecordHeaderLen},
};

}  // namespace

base::Result<MadeObfs> new_obfs(std::string_view name, const ObfsBase& base, rt::RuntimeRand& rng) {
  // The names are distinct, so the order of the rows carries no meaning; an empty name matches
  // none and is refused.
  for (const ObfsRow& row : kObfsRows)
    if (row.name == name) return MadeObfs{row.make(base, rng), row.overhead};
  return base::fail(base::message("Obfs " + std::string(name) + " not supported"));
}

}  // namespace vexa::outbound::ssr
