// TCP over KCP in one multiplexed session: a single Trojan stream with the
// mux command runs over KCP to the server, an smux session runs inside it,
// and every dial opens one smux stream whose first bytes name the target.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/runtime.hpp"
#include "kcp/stream.hpp"
#include "mux/smux/session.hpp"
#include "rt/host_lookup.hpp"

namespace vexa::outbound::trojan {

// The outbound's session slot. The lock covers only reads and writes of
// the slot, never the network.
class TrojanMux {
 public:
  // The stored session while it is not closed; none otherwise.
  std::shared_ptr<mux::smux::SmuxSession> current_session();
  void store(std::shared_ptr<mux::smux::SmuxSession> session);
  void clear();

 private:
  std::mutex mutex_;
  std::shared_ptr<mux::smux::SmuxSession> session_;
};

// What a multiplexed dial needs of its outbound.
struct MuxRoad {
  std::string server;       // "host:port", for the errors
  std::string kcp_address;  // the server's host and the KCP port
  kcp::KcpOptions kcp;
  kcp::SocketOptions socket;
  std::string password_field;  // the 56 hex digits
  io::RuntimePtr runtime;
};

// The 65-byte header of the carrier stream: the mux command and the empty
// name.
base::Bytes mux_carrier_header(std::string_view password_field);

// One smux stream to `target` (SOCKS5 form, written as its first bytes):
// on the stored session, or on a new one. A stream that cannot be opened
// or written clears the slot and is tried once more.
io::Task<base::Result<io::StreamConnPtr>> mux_dial(TrojanMux& slot, const MuxRoad& road, rt::HostLookup& lookup,
                                                   base::Bytes target);

}  // namespace vexa::outbound::trojan
