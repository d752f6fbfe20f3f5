// Fuzz target of the post-quantum key shares a peer sends: the fuzzer's
// bytes as an X25519MLKEM768 or ML-KEM-768 client share at a server, and
// as a server share at a client. Anything of the wrong length, past the
// modulus or of low order is refused with InvalidKeyShare; whatever is
// taken must give a secret of the group's length. A share of the right
// length with a real encapsulation key at its head runs the full
// encapsulation, and one grafted onto a real server share the full
// decapsulation.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/mlkem.hpp"
#include "tls/keys/hybrid_kx.hpp"

namespace {

namespace keys = vexa::tls::keys;
using vexa::tls::codec::PeerMisbehaved;
using vexa::tls::codec::TlsError;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Result>
void refused_or(const Result& result, std::size_t secret_len) {
  if (result) {
    check(result->secret().size() == secret_len);
  } else {
    check(result.error() == TlsError(PeerMisbehaved::InvalidKeyShare));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool hybrid = (data[0] & 1) != 0;
  const bool graft = (data[0] & 2) != 0;
  const keys::KxGroup& group = hybrid ? keys::x25519_mlkem768_group() : keys::mlkem768_group();
  const std::size_t secret_len = hybrid ? 64 : 32;
  std::vector<std::uint8_t> share(data + 1, data + size);

  // At the server: the bytes as a client share.
  std::vector<std::uint8_t> client_share = share;
  auto client = group.start();
  check(client.has_value());
  if (graft) {
    // A real client share with the fuzzer's bytes written over its start.
    const auto real = (*client)->pub_key();
    client_share.assign(real.begin(), real.end());
    std::copy_n(share.begin(), std::min(share.size(), client_share.size()), client_share.begin());
  }
  auto server = group.start_and_complete(client_share);
  if (server) {
    check(server->secret.secret().size() == secret_len);
  } else {
    check(server.error() == TlsError(PeerMisbehaved::InvalidKeyShare));
  }

  // At the client: the bytes as a server share, or grafted onto a real one.
  std::vector<std::uint8_t> server_share = share;
  if (graft) {
    auto honest = group.start_and_complete((*client)->pub_key());
    check(honest.has_value());
    server_share = honest->pub_key;
    std::copy_n(share.begin(), std::min(share.size(), server_share.size()), server_share.begin());
  }
  refused_or((*client)->complete(server_share), secret_len);
  return 0;
}
