// The DNS server: answers clients over UDP and TCP on the `dns.listen`
// address by handing every decoded query to the handler chain.
//
// One server per process. Re-applying a configuration with the same listen
// text and IPv6 flag keeps the sockets and only swaps the handler, so
// clients see no interruption; any other change restarts the server.
//
// Bounds: a 4096-byte receive buffer; UDP answers cut to the size the
// client's EDNS record offers (512 bytes without one) with TC set; the
// queries that wait for an upstream, over every socket and connection,
// share one QueryBudget (past it a UDP query is dropped and a TCP query
// closes its connection); a TCP connection serves at most 128 queries and
// is closed after 30 s without a complete one. The TCP accept loop waits out
// a passing failure (descriptors exhausted and the like) and accepts again.
//
// Only queries are served: a message with QR set (a response) is dropped
// unanswered, over UDP and TCP. Answering one would let a single spoofed
// datagram from the server's own address make it answer itself for ever,
// and two servers answer each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "base/published.hpp"
#include "dns/client.hpp"
#include "dns/handler.hpp"
#include "dns/message.hpp"
#include "dns/query_budget.hpp"
#include "io/runtime.hpp"
#include "net/listener.hpp"
#include "net/udp_group.hpp"

namespace vexa::dns {

inline constexpr std::size_t kUdpReceiveBuffer = 4096;
// Datagrams a UDP loop takes and answers per system call.
inline constexpr std::size_t kUdpBatch = 16;
inline constexpr std::size_t kUdpDefaultPayload = 512;
inline constexpr std::size_t kTcpQueriesPerConnection = 128;
inline constexpr std::chrono::seconds kTcpIdleLimit{30};
// A TCP answer this long or longer cannot carry its 2-byte length.
inline constexpr std::size_t kTcpMaxResponse = 65536;

// The handler the serving tasks read; swapped in place on re-apply, while
// each query keeps the handler it started with.
class HandlerCell {
 public:
  explicit HandlerCell(DnsHandlerPtr handler) : handler_(std::move(handler)) {}
  DnsHandlerPtr get() const { return handler_.get(); }
  void set(DnsHandlerPtr handler) { handler_.publish(std::move(handler)); }

 private:
  base::Published<const DnsHandler> handler_;
};

// UDP ports come as groups: a socket for each worker where the factory can,
// each read by a loop on the worker it is registered with.
struct DnsServices {
  std::shared_ptr<const net::UdpGroupListenFactory> udp;
  std::shared_ptr<const net::TcpListenFactory> tcp;
  io::RuntimePtr runtime;
  // The IPv6 companion of a 0.0.0.0 listener; absent: none.
  std::shared_ptr<const net::UdpGroupListenFactory> udp6_only;
  std::shared_ptr<const net::TcpListenFactory> tcp6_only;
  // The bound on queries in flight that the server's sockets and
  // connections share.
  QueryBudgetPtr queries;
};

// The SERVFAIL the server answers a query with when serving it failed.
Message servfail_response(const Message& request);

// The UDP payload a client accepts: its EDNS size within [512, 4096], 512
// without EDNS.
std::size_t udp_payload_limit(const Message& request);

// Why a listen text cannot be served: none when it is a numeric IP:port;
// an empty string for a text that is silently skipped (no port, port 0);
// otherwise the parse failure for the warning.
std::optional<std::string> listen_text_problem(std::string_view listen);

// Starts, re-targets or keeps the server; failures are logged.
void start_dns_server(const std::string& listen, DnsHandlerPtr handler, const DnsServices& services, bool listen_ipv6);
// Stops the running server (if any) and frees its ports.
void stop_dns_server();

// What the controller's health report reads.
struct DnsServerStatus {
  std::string listen;
  bool is_ipv4 = false;
  std::optional<base::SocketAddr> udp4;
  std::optional<base::SocketAddr> tcp4;
  bool udp6 = false;
  bool tcp6 = false;
};
DnsServerStatus dns_server_status();

}  // namespace vexa::dns
