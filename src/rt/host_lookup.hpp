// The runtime's host lookup: "host:port" text to socket addresses.
//
// Names are resolved on a small pool of lookup threads of their own, apart
// from the runtime's blocking pool: a system resolver that hangs (a dead
// name server answers nothing for seconds) then holds only lookup threads,
// never the file loading and other work of the blocking pool. A lookup that
// finds no free thread within its start limit fails with "i/o timeout"
// rather than queueing behind the hanging ones, and a lookup whose waiting
// task is cancelled ends at once (a queued one is taken out of the queue, a
// running one finishes on its thread and its answer is dropped).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"

namespace vexa::rt {

using LookupResult = std::expected<std::vector<base::SocketAddr>, base::IoError>;

// An IP literal with port ("1.2.3.4:80", "[::1]:80") is parsed at once;
// otherwise the text is split at its last ':' and the name resolved by the
// system resolver, in the order the system returns the addresses.
// Blocking; callers on a worker thread use HostLookup.
LookupResult lookup_host_blocking(std::string_view address);

// What resolves a name on a lookup thread: the system resolver, or a
// stand-in of a test.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // "host:port" text that is not an IP literal; may block.
  virtual LookupResult resolve(const std::string& address) = 0;
};

// lookup_host_blocking.
std::shared_ptr<NameResolver> system_name_resolver();

// Lookup threads at most: enough that a few hanging names leave room for
// the rest, few enough for a router's memory.
inline constexpr std::size_t kLookupThreads = 8;
// As long as the tunnel allows a whole dial: a lookup still without a
// thread by then has no dial left to serve.
inline constexpr io::Duration kLookupStartLimit = std::chrono::seconds(5);

struct HostLookupLimits {
  std::size_t threads = kLookupThreads;
  io::Duration start_limit = kLookupStartLimit;
};

class HostLookup {
 public:
  // Threads start as lookups need them, up to the limit, and stay.
  explicit HostLookup(std::shared_ptr<NameResolver> resolver, HostLookupLimits limits = {});
  // Idle threads end; a thread inside a lookup ends after it.
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The process's own, over the system resolver with the default limits.
  static const std::shared_ptr<HostLookup>& system();

  // The addresses of `address`; a literal is answered without a thread.
  io::Task<LookupResult> lookup(std::string address) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  io::Duration start_limit_;
};

using HostLookupPtr = std::shared_ptr<HostLookup>;

}  // namespace vexa::rt
