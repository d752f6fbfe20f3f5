// The user tables, the prefix lists and the LAN filter the listeners ask.
#include <gtest/gtest.h>

#include "access/access.hpp"

namespace vexa::access {
namespace {

using base::IpAddr;

TEST(AuthUsers, ParseAndVerify) {
  // Entries split at the first colon, so a password may contain colons. "z" has none and is
  // dropped, which leaves four users from five entries.
  auto users = parse_auth_users({"a:b:c", ":x", "y:", "z", "a:d"});
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], (AuthUser{"a", "b:c"}));
  EXPECT_EQ(users[1], (AuthUser{"", "x"}));
  auto auth = new_authenticator(users);
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->verify("a", "d"));  // the later entry wins
  EXPECT_FALSE(auth->verify("a", "b:c"));
  EXPECT_TRUE(auth->verify("y", ""));
  EXPECT_FALSE(auth->verify("A", "d"));
  // The list of names keeps the duplicate "a" in input order, although only its last password
  // verifies.
  EXPECT_EQ(auth->users(), (std::vector<std::string>{"a", "", "y", "a"}));
  EXPECT_FALSE(new_authenticator({}));

  // An absent list follows the global store, while a list that is present but empty turns
  // authentication off for that listener.
  EXPECT_EQ(listener_authenticator_store(std::nullopt), global_authenticator_store());
  EXPECT_EQ(listener_authenticator_store(std::vector<AuthUser>{}), no_auth_store());
  auto own = listener_authenticator_store(std::vector<AuthUser>{{"u", "p"}});
  ASSERT_TRUE(own->get());
  EXPECT_TRUE(own->get()->verify("u", "p"));
}

TEST(PrefixList, ParseAndRefuse) {
  EXPECT_TRUE(parse_prefix_list({"10.0.0.0/8", "::/0", "0.0.0.0/0", "10.1.2.3/8"}).has_value());
  for (std::string bad : {"10.0.0.0", "10.0.0.0/08", "010.0.0.0/8", " 10.0.0.0/8", "10.0.0.0/33", "x/8"}) {
    // The valid first entry shows that one bad entry fails the whole list, and the error is that
    // entry's text unchanged.
    auto r = parse_prefix_list({"1.0.0.0/8", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), bad);
  }
}

TEST(LanFilter, AllowedDisallowedAndSkipAuth) {
  // An empty allow list admits nobody, not even loopback.
  set_lan_allowed_ips({});
  EXPECT_FALSE(is_lan_allowed(IpAddr::v4(127, 0, 0, 1)));
  set_lan_allowed_ips(default_lan_allowed_ips());
  set_lan_disallowed_ips(*parse_prefix_list({"192.168.1.0/24"}));
  EXPECT_FALSE(is_lan_allowed(IpAddr::v4(192, 168, 1, 7)));
  EXPECT_FALSE(is_lan_allowed(IpAddr::v4(192, 168, 1, 7).to_v6_mapped()));
  EXPECT_TRUE(is_lan_allowed(IpAddr::v4(192, 168, 2, 7)));
  set_lan_allowed_ips(*parse_prefix_list({"::/0"}));
  // A mapped address is matched as IPv4, so ::/0 does not cover it.
  EXPECT_FALSE(is_lan_allowed(IpAddr::v4(192, 168, 2, 7).to_v6_mapped()));
  EXPECT_FALSE(is_skip_auth_addr(IpAddr::v4(127, 0, 0, 1)));
  set_skip_auth_prefixes(*parse_prefix_list({"127.0.0.1/32"}));
  EXPECT_TRUE(is_skip_auth_addr(IpAddr::v4(127, 0, 0, 1).to_v6_mapped()));
  // These lists outlive the test, so they are reset for whatever runs next in the process.
  set_skip_auth_prefixes({});
  set_lan_disallowed_ips({});
  set_lan_allowed_ips(default_lan_allowed_ips());
}

}  // namespace
}  // namespace vexa::access
