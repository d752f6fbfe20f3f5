// A `type: ssh` entry's record turned into what the SSH client needs: the
// version it announces, its logins in the order it tries them, the host
// keys it accepts and the server's address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/path.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/ssh/option.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ssh {

enum class SshAuthKind : std::uint8_t { PrivateKey, Password };

struct SshAuthMethod {
  SshAuthKind kind = SshAuthKind::Password;
  // The key's text (read from its file when the entry named one), or the
  // password.
  std::string secret = {};
  std::string passphrase = {};  // keys only; empty is none

  bool operator==(const SshAuthMethod&) const = default;
};

struct SshSettings {
  AdapterBase base = {};  // kind Ssh, name, "host:port", no UDP, dial options
  std::string client_version = {};
  std::string username = {};
  std::vector<SshAuthMethod> auth = {};  // the key first, then the password
  // The host keys the server must present, in their wire form once the key
  // facility parses them (until then the trimmed lines); absent when the
  // entry pins none.
  std::optional<std::vector<std::string>> host_keys = {};
  std::vector<std::string> host_key_algorithms = {};
  rt::RuntimeRandPtr rand = {};
};

// A key file is looked up under the home of `ctx.paths` and must lie inside it or a
// safe root; it is read only then.
base::Result<SshSettings> prepare_ssh(SshOption option, const options::BuildContext& ctx);

base::Result<OutboundAdapterPtr> build_ssh(SshOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::ssh
