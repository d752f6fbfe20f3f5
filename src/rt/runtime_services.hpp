// The process-wide services that the process entry creates once and lends
// to the main task and to every configuration apply: the runtime, the random
// source, the wall clock, and the executor that listening sockets register
// with (an accepted connection moves on to the worker of its own task),
// the guard of the direct dials, where the listeners list what they bound,
// and the allowance of bytes that request heads being read may hold at once,
// the process's TUN (its owner and what its starts remember), and the CA
// roots every certificate check starts from.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/env.hpp"
#include "base/unix_time.hpp"
#include "io/runtime.hpp"
#include "rt/byte_budget.hpp"
#include "rt/dial_guard.hpp"
#include "rt/rand.hpp"
#include "tls/connector.hpp"
#include "tls/keys/provider.hpp"
#include "tls/stream/client_connect.hpp"
#include "tls/verify/ca_roots.hpp"

namespace vexa::tun {
struct TunServices;  // tun/services.hpp
}

namespace vexa::rt {

struct RuntimeServices {
  io::RuntimePtr runtime;
  RuntimeRandPtr rand;
  std::shared_ptr<const base::WallClock> clock;
  boost::asio::any_io_executor listen_executor;
  // None: heads are read without a bound across the process.
  std::shared_ptr<ByteBudget> head_bytes{};
  std::shared_ptr<const DialGuard> dial_guard = std::make_shared<const DialGuard>();
  // None: the process runs no TUN (a `tun` section that enables one is
  // refused at apply).
  std::shared_ptr<tun::TunServices> tun{};
  // None: applies leave the CA roots alone (and the default connector trusts the
  // system's default roots).
  std::shared_ptr<tls::verify::CaRoots> ca_roots{};
  // The TLS client connector of DoT, DoH, URL tests and downloads. The
  // process entry makes one over `ca_roots`; this one trusts the system's
  // default roots (SSL_CERT_FILE / SSL_CERT_DIR when set).
  tls::TlsStreamConnectorPtr tls_connector = std::make_shared<tls::stream::TlsConnector>(
      tls::keys::aws_lc_provider(),
      std::make_shared<tls::verify::CaRoots>(tls::verify::DefaultRootSources{base::env_value}));
};

}  // namespace vexa::rt
