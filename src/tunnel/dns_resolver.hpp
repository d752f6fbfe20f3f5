// The hosts look-up the tunnel consults before matching and dialling: the
// process-wide hosts table answered with one address per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ip.hpp"
#include "rt/rand.hpp"

namespace vexa::tunnel {

struct HostsEntry {
  std::string name;  // the alias target; empty for an address entry
  // The answer is of the kind asked for: addresses when alias_only is clear,
  // an alias when it is set.
  bool use = false;
  bool alias = false;
  // One address of the entry's list, drawn at random; none for an alias or
  // an empty list (callers then keep the address they have).
  std::optional<base::IpAddr> address;
};

class HostsLookup {
 public:
  explicit HostsLookup(rt::RuntimeRandPtr rand) : rand_(std::move(rand)) {}

  // Reads the table published at this moment (dns::global_hosts).
  // `alias_only` asks for an alias target instead of addresses.
  std::optional<HostsEntry> lookup(std::string_view host, bool alias_only) const;

 private:
  rt::RuntimeRandPtr rand_;
};

}  // namespace vexa::tunnel
