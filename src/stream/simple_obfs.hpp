// The simple-obfs disguises as stream layers over a dialled connection:
// the HTTP upgrade or the TLS hello goes out with the first bytes written,
// and nothing at all when the layer is made.
#pragma once

#include <cstdint>

#include "base/unix_time.hpp"
#include "io/conn.hpp"
#include "proto/obfs/http_codec.hpp"
#include "proto/obfs/tls_codec.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "rt/rand.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::stream {

using HttpObfsStream = FramedStream<proto::obfs::HttpObfsCodec>;
using TlsObfsStream = FramedStream<proto::obfs::TlsObfsCodec>;

// `inner` disguised as `settings` say; `port` is the server's, which the
// HTTP request's Host names. The randomness of the first flight is drawn
// now.
io::StreamConnPtr wrap_simple_obfs(io::StreamConnPtr inner, const proto::shadowsocks::ObfsSettings& settings,
                                   std::uint16_t port, rt::RuntimeRand& rand, const base::WallClock& clock);

}  // namespace vexa::stream
