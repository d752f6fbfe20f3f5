// The stream-cipher layer of a ShadowsocksR dial, between the obfuscation
// plugin and the protocol plugin: the local IV goes out with the first
// write, the server's is read before its first byte, and everything else
// runs through the two continuing keystreams.
#pragma once

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/ssr/stream_codec.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::outbound::ssr {

using SsrStreamConn = stream::FramedStream<proto::ssr::StreamCipherCodec>;
static_assert(stream::PassesThrough<proto::ssr::StreamCipherCodec>);

// `inner` wrapped, or "ssr stream conn: nonce 长度错误: ..." (and `inner`
// dropped) when `iv` is not the kind's IV length. Key and IV are copied;
// nothing is sent until the first write.
inline base::Result<io::StreamConnPtr> new_ssr_stream_conn(io::StreamConnPtr inner,
                                                           proto::shadowsocks::StreamCipherKind kind,
                                                           base::ConstByteSpan key, base::ConstByteSpan iv) {
  auto codec = proto::ssr::StreamCipherCodec::create(kind, key, iv);
  if (!codec) return base::fail(std::move(codec.error()));
  return std::make_unique<SsrStreamConn>(std::move(inner), std::move(*codec));
}

}  // namespace vexa::outbound::ssr
