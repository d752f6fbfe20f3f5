// Plain DNS upstreams over UDP and TCP, and the stream framing (RFC 1035
// 4.2.2: a two-byte big-endian length before each message) that every
// stream transport of DNS shares.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "dns/client.hpp"
#include "io/conn.hpp"
#include "rt/dialer.hpp"

namespace vexa::dns {

// One deadline covers all of an exchange: the send and every receive.
inline constexpr std::chrono::seconds kExchangeTimeout{5};
// Datagrams longer than this are taken as truncated and asked again over
// TCP.
inline constexpr std::size_t kUdpReceiveSize = 4096;

inline constexpr std::string_view kQuestionMismatch = "dns: answer does not match the question";

// Whether the answer carries the query's questions: the same count, names
// equal ignoring ASCII case, the same types and classes.
bool answer_matches_question(const Message& query, const Message& answer);

// Writes the whole buffer ("dns tcp short write" for a write of 0 bytes).
io::Task<base::Result<>> dns_write_all(io::StreamWrite& stream, base::ConstByteSpan bytes);
// Fills the whole buffer (Eof when the stream ends first).
io::Task<base::Result<>> dns_read_exact(io::StreamRead& stream, base::ByteSpan buffer);
// A message behind its two-byte length, in one buffer so that it leaves in
// one write. The caller keeps the message at 65535 bytes or less.
Bytes tcp_frame(base::ConstByteSpan message);
// One framed query and its framed answer on an open stream; the answer's
// bytes, not decoded. A query over 65535 bytes fails before anything is
// written.
io::Task<base::Result<Bytes>> tcp_frame_exchange(io::StreamConn& stream, base::ConstByteSpan query);
// The same over a new connection dialled to `server` ("host:port"), under
// one deadline of `timeout`; the connection is closed afterwards.
io::Task<DnsResult<Bytes>> tcp_exchange(rt::Dialer& dialer, std::string server, base::ConstByteSpan query,
                                        io::Duration timeout = kExchangeTimeout);

// The nameservers "udp://host:port" and "tcp://host:port". Immutable; keeps
// no connections (one socket or connection per query).
//
// UDP queries go out with an ID of their own, drawn at random, and only a
// datagram from the server's address with that ID and the query's question
// is taken as the answer (others are read past until the deadline), so an
// off-path sender must guess both port and ID. The caller gets its own ID
// back. A truncated answer (the TC flag, or a datagram longer than the
// receive buffer) is asked again over TCP.
class UdpTcpClient final : public DnsClient {
 public:
  // `host` is an IP address (no brackets) for UDP, an address or a name for
  // TCP.
  UdpTcpClient(std::string host, std::string port, rt::DialerPtr dialer, bool tcp,
               io::Duration timeout = kExchangeTimeout);

  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override;
  void reset_connection() override {}

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  bool tcp() const { return tcp_; }

 private:
  io::Task<DnsResult<Message>> udp_exchange(Message query, std::string server);
  io::Task<DnsResult<Message>> tcp_answer(const Message& query, std::string server, base::ConstByteSpan wire);

  std::string host_;
  std::string port_;
  rt::DialerPtr dialer_;
  bool tcp_;
  io::Duration timeout_;
};

}  // namespace vexa::dns
