#include "dns/server.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

#include "base/wire.hpp"
#include "dns/tun_relay.hpp"
#include "dns/udp_tcp_client.hpp"
#include "log/log.hpp"
#include "net/accept_backoff.hpp"

namespace vexa::dns {
namespace {

using base::SocketAddr;
using log::LogLevel;

constexpr std::size_t kTcpMaxMessage = 65535;

struct ServerState {
  std::mutex mutex;
  std::string listen;
  bool listen_ipv6 = false;
  bool is_ipv4 = false;
  std::vector<io::TaskHandle> tasks;
  std::shared_ptr<HandlerCell> cell;
  QueryBudgetPtr queries;
  std::vector<net::SharedNetPacketConn> udp4;
  net::SharedStreamListener tcp4;
  std::vector<net::SharedNetPacketConn> udp6;
  net::SharedStreamListener tcp6;
  std::optional<SocketAddr> udp4_addr;
  std::optional<SocketAddr> tcp4_addr;
};

// Never destroyed: serving tasks may still reach it while the process ends.
ServerState& server_state() {
  static auto* state = new ServerState;
  return *state;
}

// The longest prefix of records (answer, authority, additional; OPT kept)
// whose encoding fits, with TC set, so that the client asks again over
// TCP. Sizes grow with the prefix, so the search halves.
std::optional<Bytes> encode_within(const Message& response, std::size_t max_size) {
  auto wire = encode_message(response);
  if (!wire) return std::nullopt;
  if (wire->size() <= max_size) return std::move(*wire);
  std::size_t total = response.answers.size() + response.authority.size();
  for (const Record& r : response.additional) total += r.type != rr::kOPT ? 1 : 0;
  auto fitted = encode_message(trim_response(response, 0));
  if (!fitted) return std::nullopt;
  std::size_t lo = 1, hi = total;  // the answer lies in [lo - 1, hi)
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto next = encode_message(trim_response(response, mid));
    if (!next) return std::nullopt;
    if (next->size() <= max_size) {
      fitted = std::move(next);
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::move(*fitted);
}

// The bytes that answer a request the handler answered at once.
std::optional<Bytes> ready_bytes(ReadyAnswer ready, std::size_t max_size) {
  if (auto* wire = std::get_if<Bytes>(&ready)) {
    if (wire->size() <= max_size) return std::move(*wire);
    auto message = decode_message(*wire);
    if (!message) return std::nullopt;
    return encode_within(*message, max_size);
  }
  return encode_within(std::get<Message>(ready), max_size);
}

// The message as a query to serve; none when it does not decode or is a
// response.
std::optional<Message> decode_query(ConstBytes wire) {
  auto message = decode_message(wire);
  if (!message || message->header.qr) return std::nullopt;
  return std::move(*message);
}

// The handler's answer when it has one at once (made up, cached).
std::optional<ReadyAnswer> answer_at_once(const DnsHandler& handler, const Message& request) {
  if (request.questions.empty()) return std::nullopt;
  return handler.handle_now(request);
}

// A decoded request through the handler's waiting path; SERVFAIL when it
// has no question or serving it fails.
io::Task<std::optional<Bytes>> serve_request(DnsHandlerPtr handler, Message request, std::size_t max_size) {
  std::optional<Message> response;
  if (!request.questions.empty()) {
    auto served = co_await handler->handle(request);
    if (served) response = std::move(*served);
  }
  if (!response) response = servfail_response(request);
  co_return encode_within(*response, max_size);
}

// Holds the socket weakly: a query still waiting for its upstream must not
// keep a stopped server's port bound.
io::Task<void> serve_udp_query(std::weak_ptr<net::NetPacketConn> socket, DnsHandlerPtr handler, Message request,
                               SocketAddr source, QueryBudget::Permit permit) {
  const std::size_t limit = udp_payload_limit(request);
  auto answer = co_await serve_request(std::move(handler), std::move(request), limit);
  if (!answer) co_return;
  if (auto open = socket.lock()) (void)co_await open->write_to(*answer, source);
}

// Answers the handler can give at once (made-up ones, cache hits) are sent
// from the receive loop itself: no task, no frame, no hop. The rest get a
// task each. Datagrams are taken and answered a batch at a time, one system
// call for each way.
io::Task<void> serve_udp(net::SharedNetPacketConn socket, std::shared_ptr<HandlerCell> cell, QueryBudgetPtr queries,
                         io::RuntimePtr runtime) {
  using Received = net::NetPacketConn::Received;
  using Outgoing = net::NetPacketConn::Outgoing;
  // Left untouched until datagrams come, so an idle server holds none of it.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpBatch * kUdpReceiveBuffer);
  std::array<Received, kUdpBatch> slots;
  for (std::size_t i = 0; i < kUdpBatch; ++i)
    slots[i].buf = io::ByteSpan(storage.get() + i * kUdpReceiveBuffer, kUdpReceiveBuffer);
  std::vector<Bytes> replies;
  std::vector<Outgoing> out;
  for (;;) {
    auto got = socket->try_read_many(slots);
    if (!got) co_return;
    if (*got == 0) {
      if (!co_await socket->wait_readable()) co_return;
      continue;
    }
    replies.clear();
    out.clear();
    DnsHandlerPtr handler = cell->get();
    for (std::size_t i = 0; i < *got; ++i) {
      const Received& d = slots[i];
      if (d.size < kHeaderLen) continue;
      auto request = decode_query(ConstBytes(d.buf.data(), d.size));
      if (!request) continue;
      if (auto ready = answer_at_once(*handler, *request)) {
        if (auto reply = ready_bytes(std::move(*ready), udp_payload_limit(*request))) {
          replies.push_back(std::move(*reply));
          out.push_back(Outgoing{{}, d.source});
        }
        continue;
      }
      // A flood of queries to a dead upstream would otherwise hold a task,
      // a buffer and an upstream socket each for the whole exchange limit.
      auto permit = queries->try_take();
      if (!permit) continue;
      runtime->spawn_detached(serve_udp_query(socket, handler, std::move(*request), d.source, std::move(*permit)));
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].buf = replies[i];
    std::size_t sent = 0;
    if (auto n = socket->try_write_many(out)) sent = *n;
    // A full send buffer waits like a task's send would.
    for (; sent < out.size(); ++sent) (void)co_await socket->write_to(out[sent].buf, out[sent].dest);
  }
}

// What a message read from a TCP connection gets: the encoded answer, none
// (a message that does not decode or is a response, an answer that does
// not encode), or the end of the connection for a query past the bound on
// queries in flight.
enum class Refused : std::uint8_t { PastBound };
io::Task<std::expected<std::optional<Bytes>, Refused>> handle_dns_message(const HandlerCell& cell, ConstBytes query,
                                                                          QueryBudget& queries) {
  auto request = decode_query(query);
  if (!request) co_return std::nullopt;
  DnsHandlerPtr handler = cell.get();
  if (auto ready = answer_at_once(*handler, *request)) co_return ready_bytes(std::move(*ready), kTcpMaxMessage);
  auto permit = queries.try_take();
  if (!permit) co_return std::unexpected(Refused::PastBound);
  co_return co_await serve_request(std::move(handler), std::move(*request), kTcpMaxMessage);
}

// A query past the bound closes the connection: the client learns at once
// that no answer comes, and its descriptor is free.
io::Task<void> serve_tcp_connection(std::shared_ptr<io::StreamConn> conn, std::shared_ptr<HandlerCell> cell,
                                    QueryBudgetPtr queries) {
  for (std::size_t served = 0; served < kTcpQueriesPerConnection; ++served) {
    (void)conn->set_read_deadline(kTcpIdleLimit);
    std::uint8_t prefix[2];
    if (!co_await dns_read_exact(*conn, prefix)) break;
    Bytes query(base::wire::load_be16(prefix));
    if (!co_await dns_read_exact(*conn, query)) break;
    auto served_message = co_await handle_dns_message(*cell, query, *queries);
    if (!served_message) break;
    const std::optional<Bytes>& answer = *served_message;
    if (!answer || answer->size() >= kTcpMaxResponse) continue;
    if (!co_await dns_write_all(*conn, tcp_frame(*answer))) break;
  }
  (void)conn->close();
}

io::Task<void> serve_tcp(net::SharedStreamListener listener, std::shared_ptr<HandlerCell> cell, QueryBudgetPtr queries,
                         io::RuntimePtr runtime) {
  net::AcceptBackoff backoff;
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      // Clients of a full descriptor table wait in the backlog until some
      // are given back.
      const auto pause = backoff.after(accepted.error());
      if (!pause) co_return;
      co_await runtime->sleep(*pause);
      continue;
    }
    backoff.reset();
    std::shared_ptr<io::StreamConn> conn = std::move(accepted->first);
    runtime->spawn_detached(serve_tcp_connection(std::move(conn), cell, queries));
  }
}

// A loop for each socket of the group, on the worker it is registered with,
// so that its wake-ups and its answers stay on one thread.
void serve_udp_group(ServerState& s, std::vector<net::PlacedPacketConn> group,
                     std::vector<net::SharedNetPacketConn>& into, const io::RuntimePtr& runtime) {
  for (net::PlacedPacketConn& placed : group) {
    into.push_back(placed.conn);
    s.tasks.push_back(
        runtime->spawn_on(placed.executor, serve_udp(std::move(placed.conn), s.cell, s.queries, runtime)));
  }
}

// Closes every socket and aborts the loops; the caller holds the lock.
void shutdown_locked(ServerState& s) {
  if (s.tcp6) (void)s.tcp6->close();
  for (auto& u : s.udp6) (void)u->close();
  if (s.tcp4) (void)s.tcp4->close();
  for (auto& u : s.udp4) (void)u->close();
  s.tcp6.reset();
  s.udp6.clear();
  s.tcp4.reset();
  s.udp4.clear();
  s.udp4_addr.reset();
  s.tcp4_addr.reset();
  // Closing let the ports go at once; the loops end on their own workers,
  // one of which may be this one, busy with the caller.
  for (auto& task : s.tasks) task.abort();
  s.tasks.clear();
  s.cell.reset();
  s.queries.reset();
  s.listen.clear();
  s.listen_ipv6 = false;
  s.is_ipv4 = false;
}

}  // namespace

Message servfail_response(const Message& request) {
  Message reply;
  reply.header.id = request.header.id;
  reply.header.qr = true;
  reply.header.opcode = request.header.opcode;
  if (request.header.opcode == 0) {
    reply.header.rd = request.header.rd;
    reply.header.cd = request.header.cd;
  }
  reply.header.rcode = rcode::kServFail;
  if (!request.questions.empty()) reply.questions.push_back(request.questions.front());
  return reply;
}

std::size_t udp_payload_limit(const Message& request) {
  const auto edns = find_edns(request);
  if (!edns) return kUdpDefaultPayload;
  return std::clamp<std::size_t>(edns->udp_size, kUdpDefaultPayload, kUdpReceiveBuffer);
}

std::optional<std::string> listen_text_problem(std::string_view listen) {
  if (listen.empty()) return std::string();
  std::string_view port;
  if (listen.front() == '[') {
    const auto close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return std::string();
    port = listen.substr(close + 2);
  } else {
    const auto colon = listen.find(':');
    if (colon == std::string_view::npos || listen.find(':', colon + 1) != std::string_view::npos) return std::string();
    port = listen.substr(colon + 1);
  }
  if (port.empty() || port == "0") return std::string();
  if (!SocketAddr::parse(listen)) return std::string("invalid socket address syntax");
  return std::nullopt;
}

void start_dns_server(const std::string& listen, DnsHandlerPtr handler, const DnsServices& services, bool listen_ipv6) {
  ServerState& s = server_state();
  std::lock_guard lock(s.mutex);
  if (!s.listen.empty() && listen == s.listen && listen_ipv6 == s.listen_ipv6) {
    if (s.cell) s.cell->set(std::move(handler));
    return;
  }
  shutdown_locked(s);
  if (auto problem = listen_text_problem(listen)) {
    if (!problem->empty())
      log::emit_log(LogLevel::Warning, "DNS server listen addr " + listen + " not numeric IP:port: " + *problem +
                                           " (skipped) [L-DNS-SERVER-LISTEN-ADDR-NUMERIC]");
    return;
  }
  const SocketAddr addr = *SocketAddr::parse(listen);
  s.listen = listen;
  s.listen_ipv6 = listen_ipv6;
  s.is_ipv4 = addr.ip.is_v4();
  s.cell = std::make_shared<HandlerCell>(std::move(handler));
  s.queries = services.queries;

  if (auto udp = services.udp->listen_udp_group(addr); !udp) {
    log::emit_log(LogLevel::Error, "Start DNS server(UDP) error: " + udp.error().message());
  } else {
    serve_udp_group(s, std::move(*udp), s.udp4, services.runtime);
    s.udp4_addr = s.udp4.front()->local_addr();
    log::emit_log(LogLevel::Info, "DNS server(UDP) listening at: " + addr.to_string());
  }
  if (auto tcp = services.tcp->listen_tcp(addr); !tcp) {
    log::emit_log(LogLevel::Error, "Start DNS server(TCP) error: " + tcp.error().message());
  } else {
    s.tcp4 = std::move(*tcp);
    s.tcp4_addr = s.tcp4->local_addr();
    s.tasks.push_back(services.runtime->spawn(serve_tcp(s.tcp4, s.cell, s.queries, services.runtime)));
    log::emit_log(LogLevel::Info, "DNS server(TCP) listening at: " + addr.to_string());
  }

  if (!listen_ipv6 || !addr.ip.is_v4() || !addr.ip.is_unspecified() || addr.port == 0 || s.udp4.empty() || !s.tcp4)
    return;
  const SocketAddr companion{base::IpAddr::v6_unspecified(), addr.port};
  std::vector<net::PlacedPacketConn> udp6;
  net::SharedStreamListener tcp6;
  if (services.udp6_only)
    if (auto u = services.udp6_only->listen_udp_group(companion)) udp6 = std::move(*u);
  if (services.tcp6_only)
    if (auto t = services.tcp6_only->listen_tcp(companion)) tcp6 = std::move(*t);
  if (udp6.empty() || !tcp6) {
    for (auto& u : udp6) (void)u.conn->close();
    if (tcp6) (void)tcp6->close();
    log::emit_log_str(LogLevel::Warning, "DNS IPv6 companion listener unavailable; IPv4 listener remains active");
    return;
  }
  serve_udp_group(s, std::move(udp6), s.udp6, services.runtime);
  s.tcp6 = tcp6;
  s.tasks.push_back(services.runtime->spawn(serve_tcp(std::move(tcp6), s.cell, s.queries, services.runtime)));
}

void stop_dns_server() {
  ServerState& s = server_state();
  std::lock_guard lock(s.mutex);
  shutdown_locked(s);
}

DnsServerStatus dns_server_status() {
  ServerState& s = server_state();
  std::lock_guard lock(s.mutex);
  return DnsServerStatus{s.listen, s.is_ipv4, s.udp4_addr, s.tcp4_addr, !s.udp6.empty(), s.tcp6 != nullptr};
}

}  // namespace vexa::dns
