// The layers of the in-test ShadowsocksR server, each a blocking carrier
// over the one below: obfs, stream cipher, protocol; and the datagram
// forms of the protocols. A layer that finds the client's bytes out of the
// format ends its reads and leaves the reason in `error`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/blocking_carrier.hpp"
#include "support/ssr_peer_wire.hpp"
#include "support/ssr_server.hpp"

namespace vexa::testing {

struct SsrServer::Config {
  const ssr_peer::CipherSpec* cipher = nullptr;
  ssr_peer::Bytes key;  // the password's key, as long as the cipher's
  std::string obfs;
  std::string protocol;
  std::optional<std::uint32_t> param_user;  // of `protocol_param`
  std::string param_key;
  SsrFault fault = SsrFault::None;

  // The user key the framed protocols check a header naming `user_id`
  // with: the parameter's (as its digest for auth_aes128) or the
  // password's key.
  ssr_peer::Bytes user_key(std::uint32_t user_id) const;
};

// None for "plain"; throws for an unknown name.
std::unique_ptr<BlockingCarrier> ssr_obfs_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                SsrTcpSession& seen);

// The stream cipher: the client's IV ahead of its first bytes, ours ahead
// of our first.
// The client's IV goes into `seen`.
std::unique_ptr<BlockingCarrier> ssr_cipher_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                  SsrTcpSession& seen);

// None for "origin"; throws for an unknown name. The protocols key their
// header checks with the client's IV, which `seen` holds once the cipher
// layer has read it.
std::unique_ptr<BlockingCarrier> ssr_protocol_layer(const SsrServer::Config& config, BlockingCarrier& inner,
                                                    SsrTcpSession& seen);

// A write to the stack whose top is `top`, split: the steps that turn the
// payload into the bytes on the wire (the protocol's own, then every layer
// under it in one), to run in order over each piece, each step on a thread
// of its own if need be, and the carrier under them all that sends the
// result. Once used, every byte down must go this way, in order.
struct SsrDownSteps {
  std::vector<std::function<void(ssr_peer::Bytes&)>> steps;
  BlockingCarrier* socket = nullptr;
};
SsrDownSteps ssr_down_steps(BlockingCarrier& top);

// A client datagram's plaintext after the cipher: the protocol's form
// opened into SOCKS5 address and payload, its user id into `seen`; none
// with `error` set when it does not check.
std::optional<ssr_peer::Bytes> ssr_open_datagram(const SsrServer::Config& config, base::ConstByteSpan packet,
                                                 SsrDatagram& seen, std::string& error);
// A reply (SOCKS5 address and payload) in the protocol's form for the
// client of `user_id`.
ssr_peer::Bytes ssr_seal_datagram(const SsrServer::Config& config, base::ConstByteSpan packet, std::uint32_t user_id);

}  // namespace vexa::testing
