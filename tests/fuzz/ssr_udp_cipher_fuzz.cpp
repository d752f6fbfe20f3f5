// Fuzz target of the ShadowsocksR datagram cipher's reader over datagrams
// from the network. The first byte picks the cipher, the rest is the
// datagram:
//   - a datagram shorter than the cipher's IV is refused with the
//     short-packet text, any other opens to the bytes behind the IV;
//   - sealing what it opened to, under its own IV, gives the datagram back.
#include <cstdint>
#include <string>

#include "base/buffer.hpp"
#include "fuzz_check.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/ssr/udp_cipher.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using vexa::base::Bytes;
using vexa::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<ss::StreamCipherKind>(data[0] % (static_cast<int>(ss::StreamCipherKind::Dummy) + 1));
  const Bytes key(ss::stream_cipher_key_len(kind), 0x6B);
  const Bytes original(data + 1, data + size);
  const std::size_t iv_len = ss::stream_cipher_iv_len(kind);
  Bytes datagram = original;
  auto opened = vexa::proto::ssr::open_udp_datagram(kind, key, datagram);
  if (original.size() < iv_len) {
    check(!opened && opened.error().message() == "ssr udp cipher: short packet (len " +
                                                     std::to_string(original.size()) + " < iv_size " +
                                                     std::to_string(iv_len) + ")");
    return 0;
  }
  check(opened.has_value() && opened->size() == original.size() - iv_len && opened->data() == datagram.data() + iv_len);
  const vexa::base::ConstByteSpan iv(original.data(), iv_len);
  auto sealed = vexa::proto::ssr::seal_udp_datagram(kind, key, iv, *opened);
  check(sealed.has_value() && *sealed == original);
  return 0;
}
