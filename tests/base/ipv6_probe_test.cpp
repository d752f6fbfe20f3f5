/*
 * Tests which addresses count as usable IPv6, which texts switch the system check off, and that a
 * switched-off check reports IPv6 as available. The last test changes the process environment, so
 * it saves the variable first and puts it back at the end.
 */
#include "base/ipv6_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vexa::base {
namespace {

TEST(Ipv6Probe, UsableAddresses) {
  struct Case {
    const char* ip;
    bool usable;
  } cases[] = {
      {"2001:db8::1", true},       {"fd00::1", true},  // unique-local
      {"fec0::1", true},                               // site-local
      {"2a00:1450::200e", true},   {"::1", false},
      {"fe80::1", false},          {"febf:ffff::1", false},  // still fe80::/10
      {"ff02::1", false},          {"::", false},
      {"::ffff:192.0.2.1", false}, {"1.2.3.4", false},
  };
  for (auto c : cases) EXPECT_EQ(is_usable_ipv6(*IpAddr::parse(c.ip)), c.usable) << c.ip;
}

TEST(Ipv6Probe, SkipValues) {
  // Only exact spellings count: a space on either side or mixed case such as TrUe leaves the check
  // on.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ipv6_check_skipped(yes)) << yes;
  for (const char* no : {"", "0", "yes", "1 ", " 1", "TrUe", "tRUE", "false", "\xFF"}) {
    EXPECT_FALSE(ipv6_check_skipped(no)) << no;
  }
  EXPECT_FALSE(ipv6_check_skipped(std::nullopt));
}

TEST(Ipv6Probe, SkipVariableAnswersTrue) {
  const char* old = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv;
  // nullopt records that the variable was unset.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(system_ipv6_available());
  // Whatever the host has, the scan itself must complete.
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "TrUe", 1);
  (void)system_ipv6_available();
  if (saved) {
    ::setenv("SKIP_SYSTEM_IPV6_CHECK", saved->c_str(), 1);
  } else {
    ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  }
}

}  // namespace
}  // namespace vexa::base
