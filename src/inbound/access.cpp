/*
 * Decides whether a client may connect and which credentials it must present. The address lists
 * sit behind reader-writer locks, and a setter replaces a whole list at once. admit_client ties
 * the parts together: it checks the LAN lists, then the skip list, and hands back the store whose
 * authenticator later checks name and password. A null store means refusal, while a store that
 * yields a null authenticator means no password is asked.
 */
#include "inbound/access.hpp"

#include <atomic>
#include <mutex>

namespace vexa::inbound {

Authenticator::Authenticator(const std::vector<AuthUser>& users) {
  table_.reserve(users.size());
  names_.reserve(users.size());
  for (const auto& u : users) {
    // A repeated name keeps its last password here, yet stays in names_ once per entry.
    table_.insert_or_assign(u.user, u.pass);
    names_.push_back(u.user);
  }
}

bool Authenticator::verify(std::string_view user, std::string_view pass) const {
  if (table_.empty()) return false;
  auto it = table_.find(std::string(user));
  return it != table_.end() && it->second == pass;
}

std::vector<AuthUser> parse_auth_users(const std::vector<std::string>& entries) {
  std::vector<AuthUser> out;
  for (const auto& e : entries) {
    // The first colon splits, so a password may hold more of them: "bob:a:b" gives "bob" and
    // "a:b". An entry without a colon is dropped.
    const auto colon = e.find(':');
    if (colon == std::string::npos) continue;
    out.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return out;
}

AuthenticatorPtr new_authenticator(const std::vector<AuthUser>& users) {
  // Null stands for no authentication; an Authenticator with an empty table would refuse everyone
  // instead.
  if (users.empty()) return nullptr;
  return std::make_shared<const Authenticator>(users);
}

namespace {

class LockedStore final : public AuthenticatorStore {
 public:
  explicit LockedStore(AuthenticatorPtr auth = nullptr) : auth_(std::move(auth)) {}
  AuthenticatorPtr get() const override {
    std::shared_lock lock(mutex_);
    return auth_;
  }
  void set(AuthenticatorPtr auth) override {
    // Declared before the lock and so destroyed after it: if this was the last reference, the old
    // table is freed with the mutex already released.
    AuthenticatorPtr old;
    std::unique_lock lock(mutex_);
    old = std::exchange(auth_, std::move(auth));
  }

 private:
  mutable std::shared_mutex mutex_;
  AuthenticatorPtr auth_;
};

class NoAuthStore final : public AuthenticatorStore {
 public:
  AuthenticatorPtr get() const override { return nullptr; }
  void set(AuthenticatorPtr) override {}
};

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs f under the shared lock and spares a copy of the value. f must not call set on the same
  // object, nor keep a pointer into the value.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Starts empty, and is_lan_allowed refuses every address until a list is set.
Locked<std::vector<IpPrefix>>& lan_allowed() {
  static Locked<std::vector<IpPrefix>> v;
  return v;
}
Locked<std::vector<IpPrefix>>& lan_disallowed() {
  static Locked<std::vector<IpPrefix>> v;
  return v;
}
Locked<std::vector<IpPrefix>>& skip_auth() {
  static Locked<std::vector<IpPrefix>> v;
  return v;
}
Locked<std::string>& bind_address_text() {
  static Locked<std::string> v{std::string("*")};
  return v;
}

bool any_contains(const std::vector<IpPrefix>& list, const base::IpAddr& ip) {
  for (const auto& p : list)
    if (p.contains(ip)) return true;
  return false;
}

// The prefix length after '/', the IPv4 pieces: no leading zeros.
bool leading_zero_free(std::string_view text) {
  const auto slash = text.find('/');
  const auto len = text.substr(slash + 1);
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
  if (slash == std::string_view::npos || !leading_zero_free(text)) return std::nullopt;
  auto ip = base::IpAddr::parse(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  // At most three digits keep len within 999, so the sum below cannot overflow.
  if (!ip || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  // Must come before the cast to eight bits, which would turn 300 into 44.
  if (len > 128) return std::nullopt;
  return IpPrefix::make(*ip, static_cast<std::uint8_t>(len));
}

}  // namespace

AuthenticatorStorePtr global_authenticator_store() {
  static const AuthenticatorStorePtr store = std::make_shared<LockedStore>();
  return store;
}

AuthenticatorStorePtr no_auth_store() {
  static const AuthenticatorStorePtr store = std::make_shared<NoAuthStore>();
  return store;
}

// No list at all shares the global store, so later changes there reach this listener; an empty
// list turns authentication off; a filled one gets a store of its own.
AuthenticatorStorePtr listener_authenticator_store(const std::optional<std::vector<AuthUser>>& users) {
  if (!users) return global_authenticator_store();
  if (users->empty()) return no_auth_store();
  return std::make_shared<LockedStore>(new_authenticator(*users));
}

// All or nothing: the first text that does not parse is returned as the error, and the prefixes
// before it are dropped.
std::expected<std::vector<IpPrefix>, std::string> parse_prefix_list(const std::vector<std::string>& texts) {
  std::vector<IpPrefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = parse_prefix(t);
    if (!p) return std::unexpected(t);
    out.push_back(*p);
  }
  return out;
}

std::vector<IpPrefix> default_lan_allowed_ips() {
  return {*IpPrefix::make(base::IpAddr::v4_unspecified(), 0), *IpPrefix::make(base::IpAddr::v6_unspecified(), 0)};
}

void set_lan_allowed_ips(std::vector<IpPrefix> list) { lan_allowed().set(std::move(list)); }
void set_lan_disallowed_ips(std::vector<IpPrefix> list) { lan_disallowed().set(std::move(list)); }
void set_skip_auth_prefixes(std::vector<IpPrefix> list) { skip_auth().set(std::move(list)); }
std::vector<IpPrefix> lan_allowed_ips() { return lan_allowed().get(); }
std::vector<IpPrefix> lan_disallowed_ips() { return lan_disallowed().get(); }
std::vector<IpPrefix> skip_auth_prefixes() { return skip_auth().get(); }

namespace {
std::atomic<bool> allow_lan_flag{false};
}  // namespace
void set_allow_lan(bool on) { allow_lan_flag.store(on, std::memory_order_relaxed); }
bool allow_lan() { return allow_lan_flag.load(std::memory_order_relaxed); }
void set_bind_address(std::string text) { bind_address_text().set(std::move(text)); }
std::string bind_address() { return bind_address_text().get(); }

bool is_lan_allowed(const base::IpAddr& ip) {
  const auto addr = ip.unmap();
  if (!lan_allowed().read([&](const auto& list) { return any_contains(list, addr); })) return false;
  // A match here overrides the allowed list. Each list is read under its own lock, so a change
  // between the two reads may be seen by half.
  return !lan_disallowed().read([&](const auto& list) { return any_contains(list, addr); });
}

bool is_skip_auth_addr(const base::IpAddr& ip) {
  const auto addr = ip.unmap();
  return skip_auth().read([&](const auto& list) { return any_contains(list, addr); });
}

AuthenticatorStorePtr admit_client(const AuthenticatorStorePtr& store, bool gate, const base::IpAddr& client) {
  if (!gate) return store;
  if (!is_lan_allowed(client)) return nullptr;
  // Comes after the LAN check, so a skip-auth prefix never admits an address the LAN lists refuse.
  if (is_skip_auth_addr(client)) return no_auth_store();
  return store;
}

}  // namespace vexa::inbound
