/*
 * Sends DNS queries over UDP or TCP and checks that what comes back belongs to the query. The UDP
 * path reads datagrams until one matches and turns to the TCP path when the answer is truncated;
 * the TCP path sends the message behind its length on a fresh connection. Both compare the
 * questions before an answer is passed on. The stream helpers hold no state and work on a stream
 * the caller has opened.
 */
#include "dns/udp_tcp_client.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/wire.hpp"
#include "rt/rand.hpp"

namespace vexa::dns {
namespace {

constexpr std::size_t kMaxTcpMessage = 65535;

std::uint16_t random_id() {
  std::array<std::uint8_t, 2> b{};
  rt::SystemRand().fill_bytes(b);
  return base::wire::load_be16(b);
}

}  // namespace

// Questions are compared by position, so the same ones in another order do not match, while two
// empty lists do.
bool answer_matches_question(const Message& query, const Message& answer) {
  if (query.questions.size() != answer.questions.size()) return false;
  for (std::size_t i = 0; i < query.questions.size(); ++i) {
    const auto& q = query.questions[i];
    const auto& a = answer.questions[i];
    if (q.qtype != a.qtype || q.qclass != a.qclass || !names_equal(q.name, a.name)) return false;
  }
  return true;
}

io::Task<base::Result<>> dns_write_all(io::StreamWrite& stream, base::ConstByteSpan bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write(bytes);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::BaseError::message("dns tcp short write"));
    // A write may take only part of the span: 300 bytes with 120 written leave 180 for the next
    // round. A count of 0 has to fail above, or the loop would never end.
    bytes = bytes.subspan(*n);
  }
  co_return base::Result<>{};
}

// An empty buffer succeeds without a read, which is what an announced answer length of 0 comes to
// in tcp_frame_exchange.
io::Task<base::Result<>> dns_read_exact(io::StreamRead& stream, base::ByteSpan buffer) {
  while (!buffer.empty()) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::BaseError::eof());
    buffer = buffer.subspan(*n);
  }
  co_return base::Result<>{};
}

Bytes tcp_frame(base::ConstByteSpan message) {
  Bytes out;
  // Room for the length as well, so a 29-byte message becomes 31 bytes starting with 0x00 0x1D
  // without a second allocation.
  out.reserve(message.size() + 2);
  (void)base::WireWriter(out).be16_prefixed(message);
  return out;
}

io::Task<base::Result<Bytes>> tcp_frame_exchange(io::StreamConn& stream, base::ConstByteSpan query) {
  // Checked before the cast to 16 bits below, which would announce 65536 bytes as 0.
  if (query.size() > kMaxTcpMessage) {
    co_return base::fail(base::BaseError::message("dns query too large for tcp (>65535)"));
  }
  std::array<std::uint8_t, 2> prefix{};
  base::wire::store_be16(prefix, static_cast<std::uint16_t>(query.size()));
  if (auto r = co_await dns_write_all(stream, prefix); !r) co_return base::fail(std::move(r.error()));
  if (auto r = co_await dns_write_all(stream, query); !r) co_return base::fail(std::move(r.error()));
  std::array<std::uint8_t, 2> len_bytes{};
  if (auto r = co_await dns_read_exact(stream, len_bytes); !r) co_return base::fail(std::move(r.error()));
  // The length comes from the server, but two bytes bound it to 65535; 0x01 0x2C, for example,
  // gives a 300-byte buffer.
  Bytes answer(base::wire::load_be16(len_bytes), 0);
  if (auto r = co_await dns_read_exact(stream, answer); !r) co_return base::fail(std::move(r.error()));
  co_return answer;
}

io::Task<DnsResult<Bytes>> tcp_exchange(rt::Dialer& dialer, std::string server, base::ConstByteSpan query,
                                        io::Duration timeout) {
  auto conn = co_await dialer.dial_context("tcp", std::move(server));
  if (!conn) co_return fail_with(std::move(conn.error()));
  // Set once after the dial and not renewed, so the writes and reads share it; the time spent
  // dialling is not counted.
  if (auto r = (*conn)->set_deadline(timeout); !r) co_return fail_with(std::move(r.error()));
  auto answer = co_await tcp_frame_exchange(**conn, query);
  (void)(*conn)->close();
  // Looked at only after the close, so that a failed exchange closes the connection too.
  if (!answer) co_return fail_with(std::move(answer.error()));
  co_return std::move(*answer);
}

UdpTcpClient::UdpTcpClient(std::string host, std::string port, rt::DialerPtr dialer, bool tcp, io::Duration timeout)
    : host_(std::move(host)), port_(std::move(port)), dialer_(std::move(dialer)), tcp_(tcp), timeout_(timeout) {}

std::string UdpTcpClient::address() const { return (tcp_ ? "tcp://" : "udp://") + base::join_host_port(host_, port_); }

io::Task<DnsResult<Message>> UdpTcpClient::exchange(const Message& query) {
  std::string server = base::join_host_port(host_, port_);
  if (!tcp_) co_return co_await udp_exchange(query, std::move(server));
  auto wire = encode_message(query);
  if (!wire) co_return fail_with(wire.error());
  co_return co_await tcp_answer(query, std::move(server), *wire);
}

io::Task<DnsResult<Message>> UdpTcpClient::tcp_answer(const Message& query, std::string server,
                                                      base::ConstByteSpan wire) {
  auto bytes = co_await tcp_exchange(*dialer_, std::move(server), wire, timeout_);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto answer = decode_message(*bytes);
  if (!answer) co_return fail_with(answer.error());
  if (!answer_matches_question(query, *answer))
    co_return fail_with(base::BaseError::message(std::string(kQuestionMismatch)));
  // When called from udp_exchange, `query` carries the random ID, and that function puts the
  // caller's ID in afterwards.
  answer->header.id = query.header.id;
  co_return std::move(*answer);
}

// The query is taken by value so that its ID can be replaced without touching the caller's
// message.
io::Task<DnsResult<Message>> UdpTcpClient::udp_exchange(Message query, std::string server) {
  const std::uint16_t caller_id = query.header.id;
  query.header.id = random_id();
  auto wire = encode_message(query);
  if (!wire) co_return fail_with(wire.error());
  // There is no name lookup on this path: a host name fails here, before a socket is opened.
  const auto addr = base::SocketAddr::parse(server);
  if (!addr) co_return fail_with(base::BaseError::message("dns: udp nameserver must be ip:port, got " + server));

  auto conn = co_await dialer_->listen_packet("udp", "", *addr);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The socket is closed on every way out, so a proxied one ends at once.
  struct Closer {
    // Refers to the connection held by conn, which is declared earlier and so outlives this guard.
    net::NetPacketConn& c;
    ~Closer() { (void)c.close(); }
  } closer{**conn};
  if (auto r = (*conn)->set_deadline(timeout_); !r) co_return fail_with(std::move(r.error()));
  if (auto r = co_await (*conn)->write_to(*wire, *addr); !r) co_return fail_with(std::move(r.error()));

  // One byte more than the limit shows a datagram the limit would cut.
  (*conn)->allow_cut_datagrams();
  std::vector<std::uint8_t> buf(kUdpReceiveSize + 1, 0);
  for (;;) {
    // Datagrams that are skipped do not extend the deadline, so this read fails once it has passed
    // and ends the loop.
    auto got = co_await (*conn)->read_from(buf);
    if (!got) co_return fail_with(std::move(got.error()));
    const auto [len, source] = *got;
    if (source != *addr) continue;
    const base::ConstByteSpan datagram(buf.data(), len);
    // The header is read on its own first because the ID must be checked even for a datagram that
    // was cut and may not decode as a whole.
    const auto header = decode_header(datagram);
    if (!header || header->id != query.header.id) continue;
    // A 5000-byte reply fills the 4097-byte buffer and goes to TCP, while one of exactly 4096
    // bytes is still decoded.
    if (len > kUdpReceiveSize) break;  // truncated by the buffer: ask over TCP
    // Bytes that do not decode are no answer to this query, whoever sent
    // them: the server's own reply may still come before the deadline.
    auto answer = decode_message(datagram);
    if (!answer) continue;
    if (!answer_matches_question(query, *answer)) continue;
    // Tested after the question, so a truncated datagram for some other question does not start a
    // TCP exchange.
    if (answer->header.tc) break;
    answer->header.id = caller_id;
    co_return std::move(*answer);
  }
  // Sends the same bytes, random ID included. TCP sets its own deadline, so with a timeout of 5
  // seconds the two parts may take about 10, plus the dial.
  auto answer = co_await tcp_answer(query, std::move(server), *wire);
  if (answer) answer->header.id = caller_id;
  co_return answer;
}

}  // namespace vexa::dns
