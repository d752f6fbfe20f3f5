/*
 * Opens TCP and UDP connections through another outbound that is known only by name. Both dial
 * methods first call find(), which resolves the name and checks the depth of the dialer chain
 * behind it, then describe the target in a Metadata of type Inner and pass that to the outbound
 * found. For UDP the result is wrapped in ProxyNetPacketConn, which turns the outbound's packet
 * buffers and addresses into plain datagram reads and writes.
 */
#include "group/proxy_dialer.hpp"

#include <algorithm>

#include "group/proxy.hpp"

namespace vexa::group {

namespace {

rt::DialError text_error(std::string text) {
  return std::make_shared<const base::BaseError>(base::BaseError::message(std::move(text)));
}

// The leaf a name leads to now: groups answer their current member.
ProxyPtr leaf_of(ProxyPtr proxy) {
  const Metadata probe;
  // The cap of 64 steps ends the walk even if groups contain each other; the proxy reached by then
  // is returned.
  for (int i = 0; proxy && i < 64; ++i) {
    ProxyPtr next = proxy->unwrap(probe, false);
    if (!next) return proxy;
    proxy = std::move(next);
  }
  return proxy;
}

}  // namespace

base::Result<ProxyPtr> ProxyDialer::find() const {
  ProxyPtr proxy = lookup_ ? lookup_(name_) : nullptr;
  if (!proxy) return base::fail(base::BaseError::message("proxyName[" + name_ + "] not found"));
  // Follow the chain as it stands now; a loop through a group would
  // otherwise dial itself until memory runs out.
  std::string next = name_;
  // Each pass looks up one name and takes the next from its leaf. With a dialling through b and b
  // through nothing, depth 0 reads a, depth 1 reads b and the loop ends. Eight names in a row
  // pass; a ninth is refused.
  for (int depth = 0; !next.empty(); ++depth) {
    if (depth >= kMaxDialerProxyDepth)
      return base::fail(base::BaseError::message("dialer-proxy [" + name_ + "]: chain nested deeper than " +
                                                 std::to_string(kMaxDialerProxyDepth) + " levels"));
    ProxyPtr hop = lookup_(next);
    // Only the first name has to exist for find() to succeed; an unknown name further along just
    // ends the depth check.
    if (!hop) break;
    ProxyPtr leaf = leaf_of(hop);
    next = leaf ? leaf->proxy_info().dialer_proxy : std::string();
  }
  // The walk is a check only: the caller gets the outbound first looked up, which may be a group,
  // and not the leaf.
  return proxy;
}

io::Task<rt::DialResult<io::StreamConnPtr>> ProxyDialer::dial_context(std::string, std::string address) {
  auto proxy = find();
  if (!proxy) co_return std::unexpected(std::make_shared<const base::BaseError>(std::move(proxy.error())));
  Metadata metadata;
  metadata.type = constant::InboundType::Inner;
  metadata.network = constant::NetworkKind::Tcp;
  if (auto set = metadata.set_remote_address(address); !set)
    co_return std::unexpected(text_error("SplitHostPortError(\"" + set.error() + "\")"));
  auto conn = co_await (*proxy)->dial_context(std::move(metadata));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return io::StreamConnPtr(std::move(*conn));
}

io::Task<rt::DialResult<net::NetPacketConnPtr>> ProxyDialer::listen_packet(std::string, std::string,
                                                                           std::optional<base::SocketAddr> hint) {
  auto proxy = find();
  if (!proxy) co_return std::unexpected(std::make_shared<const base::BaseError>(std::move(proxy.error())));
  // Both string arguments are ignored for UDP, so the hint is the only source of a destination.
  if (!hint) co_return std::unexpected(text_error("dialer-proxy UDP: missing target addr (r_addr_port has no hint)"));
  Metadata metadata;
  metadata.type = constant::InboundType::Inner;
  metadata.network = constant::NetworkKind::Udp;
  metadata.destination_ip = hint->ip;
  metadata.destination_port = hint->port;
  auto conn = co_await (*proxy)->listen_packet_context(std::move(metadata));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return net::NetPacketConnPtr(std::make_unique<ProxyNetPacketConn>(std::move(*conn)));
}

io::Task<Result<std::pair<std::size_t, base::SocketAddr>>> ProxyNetPacketConn::read_from(io::ByteSpan out) {
  for (;;) {
    auto buf = io::Buffer::with_size(16384);
    auto source = co_await inner_->read_packet(buf);
    if (!source) co_return base::fail(std::move(source.error()));
    const auto addr = source->unmap().socket_addr();
    // A source that is still a domain name ends the read with an error, since the return type can
    // carry only an IP and port.
    if (!addr)
      co_return base::fail(
          base::BaseError::message("proxy packet conn returned domain source addr (raw face needs ip)"));
    // The same rule as a kernel socket's: dropped and counted, never cut.
    if (buf.len() > out.size() && !allow_cut_) {
      ++oversized_;
      continue;
    }
    // The two sizes differ in the cutting direction only when allow_cut_ is set: a 1500-byte
    // packet read into 1000 bytes then gives n = 1000, and the other 500 are lost with buf.
    const std::size_t n = std::min(out.size(), buf.len());
    std::copy_n(buf.data().begin(), n, out.begin());
    co_return std::pair{n, *addr};
  }
}

io::Task<Result<std::size_t>> ProxyNetPacketConn::write_to(io::ConstByteSpan in, base::SocketAddr addr) {
  // write_packet takes ownership of its buffer, so the caller's bytes are copied into a new one
  // first.
  auto buf = io::Buffer::with_size(in.size());
  std::copy(in.begin(), in.end(), buf.free_bytes().begin());
  buf.extend(in.size());
  auto sent = co_await inner_->write_packet(std::move(buf), SocksAddr::from_socket_addr(addr));
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return in.size();
}

}  // namespace vexa::group
