// The TCP server of `socks` and `mixed` listeners: SOCKS4, SOCKS4a and
// SOCKS5 (CONNECT, UDP ASSOCIATE, RFC 1929 users); a mixed listener passes
// every connection whose first byte is neither 4 nor 5 to the HTTP server.
// Failed handshakes close the connection without a word.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/buffer.hpp"
#include "inbound/listener_common.hpp"
#include "net/accept_loop.hpp"

namespace vexa::io {
class PrefixedConn;
}

namespace vexa::inbound {

// The client addresses holding a UDP ASSOCIATE control connection on one
// listener: its UDP relay admits datagrams from these hosts only, for as
// long as their control connection lives.
class UdpAssociations : public std::enable_shared_from_this<UdpAssociations> {
 public:
  // Admits `ip` until the returned handle is destroyed. Made by
  // make_shared only: the handle keeps the set alive.
  [[nodiscard]] std::shared_ptr<const void> hold(const base::IpAddr& ip);
  bool contains(const base::IpAddr& ip) const;

 private:
  mutable std::mutex mutex_;
  std::map<base::IpAddr, std::size_t> live_;
};

// Longest SOCKS4 user id and SOCKS4a host name taken.
inline constexpr std::size_t kMaxSocks4Field = 255;

struct Socks5Request {
  base::Bytes dest;  // SOCKS5 address form
  std::uint8_t command = 0;
  std::string user;  // only a verified name
  // UDP ASSOCIATE: the client's host is admitted by the relay before the
  // reply is written, so a datagram sent right after it is not lost.
  std::shared_ptr<const void> association;
};

struct Socks4Request {
  std::string dest;  // "host:port"
  std::string user;  // only a verified name
};

inline constexpr std::uint8_t kSocks5Connect = 1;
inline constexpr std::uint8_t kSocks5UdpAssociate = 3;

// Each ends with the reply written (or none, for the failures that get
// none); `udp` null refuses UDP ASSOCIATE with reply code 7, else `client`
// is admitted there.
io::Task<Result<Socks5Request>> socks5_handshake(io::StreamConn& stream, access::AuthenticatorPtr auth,
                                                 UdpAssociations* udp, const base::IpAddr& client);
// The same over a wrapper that keeps what it read ahead: messages it already
// holds are taken from it, and replies go to its socket at once when they can.
io::Task<Result<Socks5Request>> socks5_handshake(io::PrefixedConn& stream, access::AuthenticatorPtr auth,
                                                 UdpAssociations* udp, const base::IpAddr& client);
io::Task<Result<Socks4Request>> socks4_handshake(io::StreamConn& stream, access::AuthenticatorPtr auth);

struct SocksListenerState {
  ServeContextPtr context;
  access::AuthenticatorStorePtr store;
  bool gate = false;   // skip-auth applies
  bool mixed = false;  // other first bytes go to the HTTP server
  bool udp = true;
  std::shared_ptr<UdpAssociations> associations;
};

net::ConnectionHandler socks_connection_handler(std::shared_ptr<const SocksListenerState> state);

}  // namespace vexa::inbound
