#include "sniffer/sniffer.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vexa::sniffer {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::atomic<bool> g_sniffing_enabled{false};

}  // namespace

bool is_valid_domain(std::string_view name) {
  constexpr std::size_t kMaxLabel = 63;
  const std::size_t n = name.size();
  if (n == 0 || n > 254 || (n == 254 && name.back() != '.')) return false;
  if (n == 1) return is_letter(name[0]) || name[0] == '_';

  bool non_numeric = false;
  char prev = '.';  // so that a leading '-' or '.' is refused like one after a dot
  std::size_t label = 0;
  for (const char c : name) {
    if (is_letter(c) || c == '_') {
      non_numeric = true;
      ++label;
    } else if (is_digit(c)) {
      ++label;
    } else if (c == '-') {
      if (prev == '.') return false;
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      if (prev == '.' || prev == '-' || label > kMaxLabel) return false;
      label = 0;
    } else {
      return false;
    }
    if (label > kMaxLabel) return false;
    prev = c;
  }
  return prev != '-' && non_numeric;
}

PortRanges constant_ports(std::string_view text, const char* invariant) {
  auto ports = PortRanges::parse(text);
  if (!ports) {
    std::fprintf(stderr, "%s\n", invariant);
    std::abort();
  }
  return std::move(*ports);
}

bool sniffing_enabled() { return g_sniffing_enabled.load(std::memory_order_relaxed); }
void set_sniffing_enabled(bool on) { g_sniffing_enabled.store(on, std::memory_order_relaxed); }

}  // namespace vexa::sniffer
