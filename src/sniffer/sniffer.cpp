/*
 * Parses constant port lists, aborting on a bad one, and holds the process-wide sniffing switch.
 */
#include "sniffer/sniffer.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vexa::sniffer {

namespace {

std::atomic<bool> g_sniffing_enabled{false};

}  // namespace

PortRanges constant_ports(std::string_view text, const char* invariant) {
  auto ports = PortRanges::parse(text);
  if (!ports) {
    std::fprintf(stderr, "%s\n", invariant);
    std::abort();
  }
  return std::move(*ports);
}

// Relaxed order covers the flag alone: seeing it on does not make other writes visible.
bool sniffing_enabled() { return g_sniffing_enabled.load(std::memory_order_relaxed); }
void set_sniffing_enabled(bool on) { g_sniffing_enabled.store(on, std::memory_order_relaxed); }

}  // namespace vexa::sniffer
