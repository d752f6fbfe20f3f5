// What other areas fill into the controller: the persistence of group
// selections, the geodata update run, the DNS readiness, and the fake-IP
// flush. Each is read at request time; until an area installs its
// part, the controller answers as the program does without it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "controller/router.hpp"

namespace vexa::controller {

// Records (group, member) after a selection changed; "" for no fixed choice.
using SelectionRecorder = std::function<void(std::string_view group, std::string_view member)>;
void set_selection_recorder(SelectionRecorder recorder);
void record_selection(std::string_view group, std::string_view member);

// POST /configs/geo. Without one the route runs the process's geodata
// updater.
void set_geo_update_handler(Handler handler);
Handler installed_geo_update_handler();  // null when none is installed

// Whether the DNS server listens on IPv4 and on IPv6 (health route).
struct DnsReadiness {
  bool ipv4_ready = false;
  bool ipv6_ready = false;
};
void set_dns_readiness(std::function<DnsReadiness()> source);
DnsReadiness dns_readiness();

// POST /cache/fakeip/flush: flushes the published fake-IP pools; the error
// texts joined by line feeds, or none. Without one (no fake-IP pool): none.
void set_fake_ip_flusher(std::function<std::optional<std::string>()> flusher);
std::optional<std::string> flush_fake_ip();

}  // namespace vexa::controller
