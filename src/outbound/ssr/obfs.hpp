// The ShadowsocksR obfuscation plugins: the layer next to the socket, which
// disguises the start of the stream (an HTTP request, a TLS resumption, a
// random head) and strips the server's disguise from what comes back. A
// plugin object is made per dial from its configuration name and consumed
// when it wraps the dialled connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "io/conn.hpp"
#include "proto/ssr/obfs_base.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ssr {

using ClockPtr = std::shared_ptr<const base::WallClock>;

class Obfs {
 public:
  virtual ~Obfs() = default;
  // The plugin's kind for debug output: "Plain", "HttpObfs", ...
  virtual std::string_view type_name() const = 0;
  // Its configuration name.
  virtual std::string_view name() const = 0;
  // `conn` wrapped in the disguise; the plugin is used up. Nothing is sent
  // until the first write. Cannot fail.
  virtual io::StreamConnPtr stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr clock) && = 0;
};

using ObfsPtr = std::unique_ptr<Obfs>;

struct MadeObfs {
  ObfsPtr obfs;
  // Bytes the disguise adds in front of each piece it carries, which the
  // protocol plugin counts into its own overhead.
  std::size_t overhead = 0;
};

// The plugin of configuration name `name` (compared exactly) with its own
// copy of `base`; only the tls1.2 plugins draw from `rng` here. An unknown
// name is "Obfs <name> not supported".
base::Result<MadeObfs> new_obfs(std::string_view name, const proto::ssr::ObfsBase& base, rt::RuntimeRand& rng);

// The plugin that adds nothing: its connection is the dialled one.
class Plain final : public Obfs {
 public:
  std::string_view type_name() const override { return "Plain"; }
  std::string_view name() const override { return "plain"; }
  io::StreamConnPtr stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr, ClockPtr) && override { return conn; }
};

}  // namespace vexa::outbound::ssr
