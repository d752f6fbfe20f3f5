// Inputs of the sniffer tests: hex and text helpers, the captured client
// bytes in tests/data/sniff (see regenerate.sh there), crafted ClientHellos
// and the RFC 9001 example Initial.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "quic_seal.hpp"
#include "build_paths.hpp"
#include "support/bytes.hpp"
#include "support/hex.hpp"

namespace vexa::sniffer::test {

using vexa::testing::hex;

using vexa::testing::bytes_of;

inline Bytes be24(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes data_file(std::string_view name) {
  std::string path = build_paths::sniff_data_dir;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + std::string(name));
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A ClientHello handshake message (4-byte header included) with the given
// session id length and extensions block; other fields are fixed.
inline Bytes client_hello(const Bytes& extensions, std::size_t session_id = 0) {
  const Bytes body = concat({hex("0303"),
                             Bytes(32, 0x11),
                             {static_cast<std::uint8_t>(session_id)},
                             Bytes(session_id, 0x22),
                             be16(4),
                             hex("13011302"),
                             hex("0100"),
                             be16(extensions.size()),
                             extensions});
  return concat({{0x01}, be24(body.size()), body});
}

inline Bytes sni_extension(std::string_view name) {
  const Bytes entry = concat({{0x00}, be16(name.size()), bytes_of(name)});
  const Bytes list = concat({be16(entry.size()), entry});
  return concat({be16(0), be16(list.size()), list});
}

inline Bytes tls_record(const Bytes& handshake) { return concat({hex("160301"), be16(handshake.size()), handshake}); }

// The client Initial of RFC 9001 appendix A.2: DCID 8394c8f03e515708,
// packet number 2, a CRYPTO frame with a ClientHello for example.com,
// padded to 1200 bytes. The ClientHello is transcribed from the RFC; the
// test checks the derived keys and the protected header and first
// ciphertext bytes against the values the RFC prints.
inline Bytes rfc9001_client_initial() {
  Bytes frames =
      hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
          "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
          "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
          "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
          "baf4fe23e7ac02e47fca9ae25e0b7b47d8e31cd5c30cd9c8002b0003020304"
          "000d0010000e0403050306030203080408050806002d00020101001c00024001"
          "003900320408ffffffffffffffff05048000ffff07048000ffff080110010480"
          "0075300901100f088394c8f03e51570806048000ffff");
  frames.resize(1162, 0);
  return seal_initial(hex("8394c8f03e515708"), frames, 2);
}

}  // namespace vexa::sniffer::test
