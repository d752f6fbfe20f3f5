// A `type: vless` entry's record turned into the settings of its outbound.
// What the VLESS outbound does not carry (Vision off raw TLS, client
// fingerprints outside REALITY, the encryption layer on other carriers,
// download-side TLS overrides) is refused with its limitation tag; nothing
// is dropped silently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_options.hpp"
#include "outbound/options/transport.hpp"
#include "outbound/outbound.hpp"
#include "outbound/vless/option.hpp"
#include "outbound/vless/xhttp.hpp"
#include "rt/rand.hpp"

namespace vexa::io {
class Runtime;
}
namespace vexa::rt {
class Dialer;
}

namespace vexa::outbound::vless {

// The WebSocket carrier with the server's name for its requests; without
// TLS and without a Host header of its own, the server's name is the Host
// the requests carry.
struct VlessWsSettings {
  options::WsTransportSettings ws = {};
  bool host_from_server = false;
};

// The XHTTP carrier: its main side and, when the entry sets one, the
// separate download connection. Held apart from the other carriers'
// settings, which are a fraction of its size.
struct VlessXhttpSettings {
  XhttpSettings main = {};
  std::optional<XhttpDownloadSettings> download = {};
};

// Plain TCP, WebSocket, HTTP/2, the gRPC connection pool, or XHTTP.
using VlessTransport = std::variant<std::monostate, VlessWsSettings, options::Http2OptionsDto,
                                    options::GunTransportSettings, std::shared_ptr<const VlessXhttpSettings>>;

struct VlessSettings {
  std::string name = {};
  std::string addr = {};  // "host:port"
  // The user id as written: a UUID text, or a name the protocol derives
  // one from.
  std::string uuid = {};
  bool vision = false;  // the request carries the Vision flow's addons
  bool udp = false;
  bool xudp = false;
  bool packet_addr = false;
  std::optional<options::OutboundTlsSettings> tls = {};  // set when `tls` is on
  VlessTransport transport = {};
  // The encryption setting as written, when it is not none; its parts are
  // read by the encryption layer.
  std::optional<std::string> encryption = {};
  options::BasicOption basic = {};
  std::shared_ptr<rt::Dialer> dialer = {};
  std::shared_ptr<io::Runtime> runtime = {};
  rt::RuntimeRandPtr rand = {};
};

// Every check in its order, the first refusal ending it; the warnings of
// options REALITY does not use go to `warn` as they are met. An empty
// `client-fingerprint` takes the configuration's global one where REALITY
// applies (the main connection's, or the download connection's over TLS),
// and only there.
base::Result<VlessSettings> prepare_vless(VlessOption option, const options::BuildContext& ctx,
                                          const options::WarningSink& warn);

// The settings with the warnings logged; the outbound itself is not built
// yet.
base::Result<OutboundAdapterPtr> build_vless(VlessOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::vless
