// What a protocol's constructor is handed beside its decoded record: the
// dialer already chosen for the entry, the shared handles it may keep, and
// the few settings of the whole configuration that reach single entries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "outbound/options/derivation_memo.hpp"
#include "outbound/options/stub.hpp"
#include "rt/rand.hpp"

namespace vexa::io {
class Runtime;
}
namespace vexa::constant {
class Path;
}
namespace vexa::rt {
class Dialer;
class DialerShare;
class DialGuard;
}  // namespace vexa::rt
namespace vexa::outbound {
class OutboundAdapter;
}
namespace vexa::tls::verify {
class CaRoots;
}

namespace vexa::outbound::options {

// The handles a constructor may keep: the runtime (spawn, sleep, now), the
// random source and the wall clock, and the guard every direct dial passes
// (the built-in DIRECT's and a `type: direct` entry's alike). One set
// serves a whole configuration.
struct OutboundDeps {
  std::shared_ptr<io::Runtime> runtime = {};
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
  std::shared_ptr<const rt::DialGuard> dial_guard = {};
  // Shared by the entries of one load; none: each entry derives its own.
  std::shared_ptr<DerivationMemo> derivations = {};
  // The runtime's dialers the load's entries share; none: one per entry.
  std::shared_ptr<rt::DialerShare> dialers = {};
  // What a TLS client verifies servers against: the store current when an
  // entry is built. None: nothing is trusted but a pin or skip-cert-verify.
  std::shared_ptr<const tls::verify::CaRoots> ca_roots = {};
};

// Receives the settings of an entry whose protocol is not built yet instead
// of refusing it, so that a benchmark can load a whole document of every
// type and measure what the settings keep.
using KeepUnbuilt = std::function<void(std::shared_ptr<const void> settings)>;

// How a key's value names a file: TLS material is inline when it holds a PEM
// header, an SSH key when it holds the words of a private key block.
enum class KeyMaterial : std::uint8_t { Pem, SshPrivateKey };

struct BuildContext {
  std::string_view type_text = {};      // the entry's `type` as written
  std::string_view provider_name = {};  // empty outside a provider
  std::shared_ptr<rt::Dialer> dialer = {};
  const OutboundDeps& deps;
  std::string_view global_client_fingerprint = {};  // empty when not configured
  // The entry came from a downloaded provider: it names no local file.
  bool downloaded = false;
  const KeepUnbuilt* keep_unbuilt = nullptr;
  // The home directory and the safe roots a file an entry names must lie
  // in; set whenever a constructor may read such a file.
  const constant::Path* paths = nullptr;

  // "{key}: file paths are not accepted from a downloaded provider" when the
  // entry came from a download and `value` is a path rather than the
  // material itself; checked before anything reads the file.
  base::Result<void> refuse_downloaded_path(std::string_view key, std::string_view value, KeyMaterial kind) const;

  // The end of the constructor of a protocol not built yet, after its last
  // step passed: the type's own refusal, or, under the benchmark hook, the
  // settings handed over and no outbound.
  template <class Settings>
  base::Result<std::shared_ptr<OutboundAdapter>> finish_unbuilt(Settings settings) const {
    if (keep_unbuilt == nullptr || !*keep_unbuilt) return base::fail(not_built_yet(type_text));
    (*keep_unbuilt)(std::make_shared<const Settings>(std::move(settings)));
    return std::shared_ptr<OutboundAdapter>();
  }
};

}  // namespace vexa::outbound::options
