/*
 * Decides which clients an inbound serves and which user table they must match. Configuration text
 * is parsed into users and prefixes, then published whole into process-wide slots that readers
 * take by shared pointer. For each connection, admit_client combines the LAN lists, the skip-auth
 * list and the listener's store into the store to use. A null store means refuse the connection,
 * while a store whose get() is null means no authentication, so callers must keep the two apart.
 */
#include "access/access.hpp"

#include <atomic>

#include "base/published.hpp"

namespace vexa::access {

Authenticator::Authenticator(const std::vector<AuthUser>& users) {
  table_.reserve(users.size());
  names_.reserve(users.size());
  for (const auto& u : users) {
    table_.insert_or_assign(u.user, u.pass);
    names_.push_back(u.user);
  }
}

bool Authenticator::verify(std::string_view user, std::string_view pass) const {
  // Only saves building the key string; a lookup in an empty table would refuse as well.
  if (table_.empty()) return false;
  auto it = table_.find(std::string(user));
  return it != table_.end() && it->second == pass;
}

std::vector<AuthUser> parse_auth_users(const std::vector<std::string>& entries) {
  std::vector<AuthUser> out;
  for (const auto& e : entries) {
    // Later colons stay in the password: "bob:a:b" gives user "bob" and password "a:b".
    const auto colon = e.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return out;
}

AuthenticatorPtr new_authenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const Authenticator>(users);
}

namespace {

// get() hands out shared ownership, so a caller can finish with the table it took while set() puts
// another in its place.
class PublishedStore final : public AuthenticatorStore {
 public:
  explicit PublishedStore(AuthenticatorPtr auth = nullptr) : auth_(std::move(auth)) {}
  AuthenticatorPtr get() const override { return auth_.get(); }
  void set(AuthenticatorPtr auth) override { auth_.publish(std::move(auth)); }

 private:
  base::Published<const Authenticator> auth_;
};

class NoAuthStore final : public AuthenticatorStore {
 public:
  AuthenticatorPtr get() const override { return nullptr; }
  // Ignored on purpose: one instance serves every caller of no_auth_store(), so a table kept here
  // would demand credentials from all of them.
  void set(AuthenticatorPtr) override {}
};

// Null until first set: an empty list.
using PrefixList = base::Published<const std::vector<IpPrefix>>;

PrefixList& lan_allowed() {
  static PrefixList v;
  return v;
}
PrefixList& lan_disallowed() {
  static PrefixList v;
  return v;
}
PrefixList& skip_auth() {
  static PrefixList v;
  return v;
}
base::Published<const std::string>& bind_address_text() {
  // Starts non-null because bind_address() dereferences the slot without a check; set_bind_address
  // also publishes only non-null strings.
  static base::Published<const std::string> v(std::make_shared<const std::string>("*"));
  return v;
}

std::vector<IpPrefix> list_of(const PrefixList& slot) {
  const auto list = slot.get();
  return list ? *list : std::vector<IpPrefix>();
}

void set_list(PrefixList& slot, std::vector<IpPrefix> list) {
  slot.publish(std::make_shared<const std::vector<IpPrefix>>(std::move(list)));
}

bool any_contains(const PrefixList& slot, const base::IpAddr& ip) {
  // One snapshot is held for the whole loop, so a list published meanwhile doesn't disturb the
  // iteration.
  const auto list = slot.get();
  if (!list) return false;
  for (const auto& p : *list)
    if (p.contains(ip)) return true;
  return false;
}

// The prefix length after '/', the IPv4 pieces: no leading zeros.
bool leading_zero_free(std::string_view text) {
  const auto slash = text.find('/');
  const auto len = text.substr(slash + 1);
  // "/08" is refused but "/0" passes, since a single digit skips this test.
  if (len.size() >= 2 && (len[0] < '1' || len[0] > '9')) return false;
  const auto addr = text.substr(0, slash);
  if (addr.find(':') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= addr.size()) {
    auto dot = addr.find('.', start);
    if (dot == std::string_view::npos) dot = addr.size();
    const auto piece = addr.substr(start, dot - start);
    if (piece.size() >= 2 && piece[0] == '0') return false;
    start = dot + 1;
  }
  return true;
}

std::optional<IpPrefix> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  // The slash test must come first, as leading_zero_free splits at the slash without checking that
  // there is one.
  if (slash == std::string_view::npos || !leading_zero_free(text)) return std::nullopt;
  auto ip = base::IpAddr::parse(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  // At most three characters keeps the sum below at 999 or less, so it can't overflow.
  if (!ip || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  // Checked before the narrowing cast, which would turn 300 into 44. An IPv4 length above 32 gets
  // past this point and is left to IpPrefix::make.
  if (len > 128) return std::nullopt;
  return IpPrefix::make(*ip, static_cast<std::uint8_t>(len));
}

}  // namespace

AuthenticatorStorePtr global_authenticator_store() {
  static const AuthenticatorStorePtr store = std::make_shared<PublishedStore>();
  return store;
}

AuthenticatorStorePtr no_auth_store() {
  static const AuthenticatorStorePtr store = std::make_shared<NoAuthStore>();
  return store;
}

AuthenticatorStorePtr listener_authenticator_store(const std::optional<std::vector<AuthUser>>& users) {
  // This listener shares the global store, so a later set() there reaches it too.
  if (!users) return global_authenticator_store();
  if (users->empty()) return no_auth_store();
  return std::make_shared<PublishedStore>(new_authenticator(*users));
}

std::expected<std::vector<IpPrefix>, std::string> parse_prefix_list(const std::vector<std::string>& texts) {
  std::vector<IpPrefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = parse_prefix(t);
    // One bad entry refuses the whole list, and the error is that entry's text.
    if (!p) return std::unexpected(t);
    out.push_back(*p);
  }
  return out;
}

std::vector<IpPrefix> default_lan_allowed_ips() {
  return {*IpPrefix::make(base::IpAddr::v4_unspecified(), 0), *IpPrefix::make(base::IpAddr::v6_unspecified(), 0)};
}

void set_lan_allowed_ips(std::vector<IpPrefix> list) { set_list(lan_allowed(), std::move(list)); }
void set_lan_disallowed_ips(std::vector<IpPrefix> list) { set_list(lan_disallowed(), std::move(list)); }
void set_skip_auth_prefixes(std::vector<IpPrefix> list) { set_list(skip_auth(), std::move(list)); }
std::vector<IpPrefix> lan_allowed_ips() { return list_of(lan_allowed()); }
std::vector<IpPrefix> lan_disallowed_ips() { return list_of(lan_disallowed()); }
std::vector<IpPrefix> skip_auth_prefixes() { return list_of(skip_auth()); }

namespace {
std::atomic<bool> allow_lan_flag{false};
}  // namespace
// Relaxed order is enough because no other data is published through this flag.
void set_allow_lan(bool on) { allow_lan_flag.store(on, std::memory_order_relaxed); }
bool allow_lan() { return allow_lan_flag.load(std::memory_order_relaxed); }
void set_bind_address(std::string text) {
  bind_address_text().publish(std::make_shared<const std::string>(std::move(text)));
}
std::string bind_address() { return *bind_address_text().get(); }

bool is_lan_allowed(const base::IpAddr& ip) {
  const auto addr = ip.unmap();
  // An unset or empty allowed list refuses everyone, whereas an unset or empty disallowed list
  // excludes no one.
  if (!any_contains(lan_allowed(), addr)) return false;
  return !any_contains(lan_disallowed(), addr);
}

bool is_skip_auth_addr(const base::IpAddr& ip) {
  const auto addr = ip.unmap();
  return any_contains(skip_auth(), addr);
}

AuthenticatorStorePtr admit_client(const AuthenticatorStorePtr& store, bool gate, const base::IpAddr& client) {
  if (!gate) return store;
  // The LAN filter comes before skip-auth, so a skip-auth prefix can't admit a client that the
  // filter refuses.
  if (!is_lan_allowed(client)) return nullptr;
  if (is_skip_auth_addr(client)) return no_auth_store();
  return store;
}

}  // namespace vexa::access
