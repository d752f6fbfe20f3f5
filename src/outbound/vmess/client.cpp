/*
 * Opens the client side of a VMess stream and derives request values from connection metadata.
 * open_client draws the secrets, seals the header with them, sets up one cipher per direction and
 * writes the header, and only then joins transport and codec into the connection. The same secrets
 * feed the header and the ciphers, so they are drawn once per stream.
 */
#include "outbound/vmess/client.hpp"

#include "base/fnv.hpp"
#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::vmess {

namespace vm = proto::vmess;

namespace {

// The SOCKS5 address types and the VMess ones they become.
vm::AddressType vmess_type(std::uint8_t socks_type) {
  switch (socks_type) {
    case 1: return vm::AddressType::Ipv4;
    case 4: return vm::AddressType::Ipv6;
    // Type 3, a domain name, lands here.
    default: return vm::AddressType::Domain;
  }
}

}  // namespace

base::Result<vm::RequestTarget> request_target(const constant::Metadata& metadata) {
  base::SocksAddr addr;
  addr.port = metadata.destination_port;
  // Without a host or an IP this branch is taken with an empty name, so the other one can rely on
  // the IP being present.
  if (!metadata.host.empty() || !metadata.destination_ip) {
    addr.fqdn = metadata.host;
  } else {
    // An IPv4-mapped IPv6 address is sent as plain IPv4.
    addr.ip = metadata.destination_ip->unmap();
  }
  auto socks = addr.to_bytes();
  if (!socks) return base::fail(std::move(socks.error()));
  // ATYP, the address (a name behind its length byte), the port.
  const base::ConstByteSpan bytes(*socks);
  return vm::RequestTarget{
      .address = base::Bytes(bytes.begin() + 1, bytes.end() - 2),
      .port = base::wire::load_be16(bytes.last(2)),
      .type = vmess_type(bytes[0]),
  };
}

// The id depends on nothing but the source, so sessions from the same address and port get the
// same one.
proto::xudp::GlobalId xudp_global_id(const constant::Metadata& metadata) {
  proto::xudp::GlobalId id{};
  if (!metadata.source_ip || metadata.source_port == 0) return id;
  base::Bytes input;
  base::WireWriter w(input);
  if (metadata.source_ip->is_v4()) {
    w.bytes(metadata.source_ip->v4_bytes());
  } else {
    w.bytes(metadata.source_ip->v6_bytes());
  }
  w.be16(metadata.source_port);
  base::wire::store_be64(id, base::fnv1a64(input));
  return id;
}

vm::RequestSecrets draw_secrets(rt::RuntimeRand& rand) {
  vm::RequestSecrets s;
  // One draw of 33 bytes is split into the IV (0 to 15), the key (16 to 31) and the response check
  // byte (32). Splitting or reordering the draws would change the secrets a seeded source yields.
  std::array<std::uint8_t, 33> first{};
  rand.fill_bytes(first);
  std::copy_n(first.begin(), 16, s.body_iv.begin());
  std::copy_n(first.begin() + 16, 16, s.body_key.begin());
  s.response_auth = first[32];
  s.padding.assign(static_cast<std::size_t>(rand.intn(16)), 0);
  if (!s.padding.empty()) rand.fill_bytes(s.padding);
  rand.fill_bytes(s.auth_id_random);
  rand.fill_bytes(s.nonce);
  return s;
}

// `request`, `rand` and `clock` are held by reference across the write, so they must outlive the
// task. The transport is owned from the start and is dropped on failure.
io::Task<base::Result<std::unique_ptr<VmessConn>>> open_client(io::StreamConnPtr transport,
                                                               const ClientRequest& request, rt::RuntimeRand& rand,
                                                               const base::WallClock& clock) {
  const vm::RequestSecrets secrets = draw_secrets(rand);
  const auto now = static_cast<std::uint64_t>(clock.unix_time_now());
  auto header = vm::seal_request_header(request.key, secrets, now, request.security, request.command, request.target);
  if (!header) co_return base::fail(std::move(header.error()));
  // Writing uses the drawn key and IV as they are; reading uses values derived from them, which
  // the codec also takes for the response header.
  const vm::Key16 response_key = vm::response_secret(secrets.body_key);
  const vm::Key16 response_iv = vm::response_secret(secrets.body_iv);
  auto write = vm::chunk_cipher(request.security, secrets.body_key, secrets.body_iv);
  if (!write) co_return base::fail(base::message(write.error().message()));
  auto read = vm::chunk_cipher(request.security, response_key, response_iv);
  if (!read) co_return base::fail(base::message(read.error().message()));
  // Both ciphers are made before this first write, so an unsupported security fails with nothing
  // sent.
  auto sent = co_await stream::write_all(*transport, *header);
  if (!sent) co_return base::fail(std::move(sent.error()));
  auto codec =
      vm::ChunkCodec::client(std::move(*write), std::move(*read), response_key, response_iv, secrets.response_auth);
  if (request.chunks_apart) codec.keep_chunks_apart();
  co_return std::make_unique<VmessConn>(std::move(transport), std::move(codec));
}

}  // namespace vexa::outbound::vmess
