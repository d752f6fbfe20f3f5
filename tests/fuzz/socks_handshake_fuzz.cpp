// Fuzz target of the SOCKS4/4a and SOCKS5 server handshakes, with and
// without users and with UDP ASSOCIATE on or off. Any bytes end in a
// request or a failure, and what the server writes is made of whole
// replies: SOCKS5 never offers method 0xFF, SOCKS4 replies are 8 bytes.
#include <cstdint>
#include <string>

#include "bytes_conn.hpp"
#include "access/access.hpp"
#include "inbound/socks_server.hpp"
#include "io/prefixed_conn.hpp"

namespace {

using vexa::fuzz::BytesConn;
using vexa::fuzz::check;

boost::asio::awaitable<void> handshake(const std::uint8_t* data, std::size_t size, std::uint8_t options) {
  using namespace vexa::inbound;
  const auto auth = options & 1 ? vexa::access::new_authenticator({{"alice", "secret"}, {"bob", ""}}) : nullptr;
  auto associations = std::make_shared<UdpAssociations>();
  std::string written;
  BytesConn conn(data, size, vexa::fuzz::chunk_for(options >> 2), &written);
  if (options & 2) {
    auto r = co_await socks4_handshake(conn, auth);
    check(written.size() % 8 == 0);
    if (r) check(!r->dest.empty());
  } else {
    auto r = co_await socks5_handshake(conn, auth, options & 0x80 ? nullptr : associations.get(),
                                       vexa::base::IpAddr::v4(127, 0, 0, 1));
    if (written.size() >= 2) check(written[0] == 5 && written[1] != '\xff');
    if (r && r->command == kSocks5UdpAssociate) check(associations->contains(vexa::base::IpAddr::v4(127, 0, 0, 1)));
    // Through the read-ahead wrapper the server puts in front of a client
    // (512 bytes, as it reads): the same request or failure, the same bytes
    // written.
    std::string kept_written;
    vexa::io::PrefixedConn kept(
        std::make_unique<BytesConn>(data, size, vexa::fuzz::chunk_for(options >> 2), &kept_written), {}, 512);
    auto k = co_await socks5_handshake(kept, auth, options & 0x80 ? nullptr : associations.get(),
                                       vexa::base::IpAddr::v4(127, 0, 0, 1));
    check(k.has_value() == r.has_value());
    check(kept_written == written);
    if (r && k) check(k->dest == r->dest && k->command == r->command && k->user == r->user);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks users, the SOCKS version, UDP and the read size.
  vexa::fuzz::run(handshake(data + 1, size - 1, data[0]));
  return 0;
}
