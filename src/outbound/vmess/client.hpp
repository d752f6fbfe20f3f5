// The client side of one VMess stream: the request header drawn, sealed and
// written over a carrier the outbound has opened, then the chunk stream
// whose first read checks the response header.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "base/socks_addr.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "proto/muxcool/xudp.hpp"
#include "proto/vmess/chunk.hpp"
#include "proto/vmess/header.hpp"
#include "rt/rand.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::outbound::vmess {

using VmessConn = stream::FramedStream<proto::vmess::ChunkCodec>;

// The destination a request names: the name when the metadata has one or no
// IP, else the IP. A name the SOCKS5 form cannot carry (over 255 bytes) is
// refused before any byte is sent.
base::Result<proto::vmess::RequestTarget> request_target(const constant::Metadata& metadata);

// FNV-1a 64 of the source IP's bytes and big-endian port; zero without a
// source IP or with port 0.
proto::xudp::GlobalId xudp_global_id(const constant::Metadata& metadata);

// The secrets in the order the protocol draws them.
proto::vmess::RequestSecrets draw_secrets(rt::RuntimeRand& rand);

struct ClientRequest {
  proto::vmess::CommandKey key = {};
  proto::vmess::Security security = proto::vmess::Security::Chacha20Poly1305;
  proto::vmess::Command command = proto::vmess::Command::Tcp;
  proto::vmess::RequestTarget target = {};
  // Each read returns one chunk's bytes at most (a datagram per chunk).
  bool chunks_apart = false;
};

// Writes the sealed request over `transport` (every byte accepted before
// this returns) and gives the chunk stream over it.
io::Task<base::Result<std::unique_ptr<VmessConn>>> open_client(io::StreamConnPtr transport,
                                                               const ClientRequest& request, rt::RuntimeRand& rand,
                                                               const base::WallClock& clock);

}  // namespace vexa::outbound::vmess
