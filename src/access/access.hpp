// Who may use the HTTP, SOCKS and mixed inbounds: the user tables (the
// top-level `authentication` list and each listener's own `users`), the
// skip-auth prefixes and the LAN filter. The process-wide values are
// replaced whole by each configuration apply; readers see the old or the
// new value.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.hpp"
#include "rules/ip_cidr.hpp"

namespace vexa::access {

struct AuthUser {
  std::string user;
  std::string pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// An immutable user table.
class Authenticator {
 public:
  explicit Authenticator(const std::vector<AuthUser>& users);
  // Exact bytes for both; a later entry for the same user replaced earlier
  // ones.
  bool verify(std::string_view user, std::string_view pass) const;
  // The names in configuration order, duplicates kept.
  std::vector<std::string> users() const { return names_; }

 private:
  std::unordered_map<std::string, std::string> table_;
  std::vector<std::string> names_;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

class AuthenticatorStore {
 public:
  virtual ~AuthenticatorStore() = default;
  virtual AuthenticatorPtr get() const = 0;
  virtual void set(AuthenticatorPtr auth) = 0;
};

using AuthenticatorStorePtr = std::shared_ptr<AuthenticatorStore>;

// "user:pass" entries split at the first ':'; entries without one are
// dropped.
std::vector<AuthUser> parse_auth_users(const std::vector<std::string>& entries);
// None for an empty list.
AuthenticatorPtr new_authenticator(const std::vector<AuthUser>& users);

// The store every listener without `users` of its own reads.
AuthenticatorStorePtr global_authenticator_store();
// A store that never holds a user table.
AuthenticatorStorePtr no_auth_store();
// Absent users: the process-wide store; an empty list: no authentication;
// otherwise a private store of its own.
AuthenticatorStorePtr listener_authenticator_store(const std::optional<std::vector<AuthUser>>& users);

using IpPrefix = rules::IpNetwork;

// The first text refused (no '/', a length or IPv4 part with a leading 0,
// no CIDR), or the list.
std::expected<std::vector<IpPrefix>, std::string> parse_prefix_list(const std::vector<std::string>& texts);
std::vector<IpPrefix> default_lan_allowed_ips();

void set_lan_allowed_ips(std::vector<IpPrefix> list);
void set_lan_disallowed_ips(std::vector<IpPrefix> list);
void set_skip_auth_prefixes(std::vector<IpPrefix> list);
void set_bind_address(std::string text);
std::string bind_address();
// Copies of the current lists, for the controller's settings snapshot.
std::vector<IpPrefix> lan_allowed_ips();
std::vector<IpPrefix> lan_disallowed_ips();
std::vector<IpPrefix> skip_auth_prefixes();
// The `allow-lan` setting as last applied or patched; only reported (the
// listeners keep the addresses they were bound with).
void set_allow_lan(bool on);
bool allow_lan();

// In an allowed prefix and in no disallowed one; IPv4-mapped addresses are
// checked as IPv4. Before the first apply nothing is allowed.
bool is_lan_allowed(const base::IpAddr& ip);
bool is_skip_auth_addr(const base::IpAddr& ip);

// What a connection of an HTTP, SOCKS or mixed listener is served with.
// Only with `gate` (the listener has no users of its own) are the LAN
// filter and the skip-auth prefixes asked: a client outside the filter gets
// none (close it), a skip-auth client the no-auth store. A listener with
// its own users serves every client with them.
AuthenticatorStorePtr admit_client(const AuthenticatorStorePtr& store, bool gate, const base::IpAddr& client);

}  // namespace vexa::access
