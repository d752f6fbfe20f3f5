/*
 * Wraps a connection in the HTTP or TLS disguise that the settings choose. wrap_simple_obfs looks
 * the mode up in a table of factory functions; the chosen one draws its random values, builds a
 * codec from them and moves the connection into a framed stream.
 */
#include "stream/simple_obfs.hpp"

#include <array>
#include <memory>
#include <utility>

namespace vexa::stream {

namespace {

namespace obfs = proto::obfs;
using proto::shadowsocks::ObfsMode;
using proto::shadowsocks::ObfsSettings;

// One argument type gives both factories the same signature, so the table can hold plain function
// pointers. The connection is owned and moved on; settings, rand and clock are borrowed.
struct ObfsLayerInputs {
  io::StreamConnPtr inner;
  const ObfsSettings& settings;
  std::uint16_t port;
  rt::RuntimeRand& rand;
  const base::WallClock& clock;
};

io::StreamConnPtr http_obfs_layer(ObfsLayerInputs in) {
  obfs::HttpObfsDraw draw;
  in.rand.fill_bytes(draw.key);
  draw.curl_minor = static_cast<unsigned>(in.rand.intn(obfs::kCurlMinors));
  draw.curl_patch = static_cast<unsigned>(in.rand.intn(obfs::kCurlPatches));
  return std::make_unique<HttpObfsStream>(std::move(in.inner), obfs::HttpObfsCodec(in.settings.host, in.port, draw));
}

io::StreamConnPtr tls_obfs_layer(ObfsLayerInputs in) {
  obfs::TlsObfsDraw draw;
  in.rand.fill_bytes(draw.random);
  in.rand.fill_bytes(draw.session_id);
  // Keeps the low 32 bits of the time: 0x100000005 would become 5.
  draw.unix_time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.clock.unix_time_now()) & 0xFFFFFFFFu);
  return std::make_unique<TlsObfsStream>(std::move(in.inner), obfs::TlsObfsCodec(in.settings.host, draw));
}

struct ObfsLayerRow {
  ObfsMode mode;
  io::StreamConnPtr (*make)(ObfsLayerInputs);
};

constexpr std::array<ObfsLayerRow, 2> kObfsLayers = {{
    {ObfsMode::Http, &http_obfs_layer},
    {ObfsMode::Tls, &tls_obfs_layer},
}};

}  // namespace

io::StreamConnPtr wrap_simple_obfs(io::StreamConnPtr inner, const ObfsSettings& settings, std::uint16_t port,
                                   rt::RuntimeRand& rand, const base::WallClock& clock) {
  // inner is moved only in the row that matches, which returns at once, so the fallback below
  // still holds it.
  for (const ObfsLayerRow& row : kObfsLayers)
    if (row.mode == settings.mode) return row.make({std::move(inner), settings, port, rand, clock});
  // The mode's type has no other value; the settings came through the
  // name table.
  return http_obfs_layer({std::move(inner), settings, port, rand, clock});
}

}  // namespace vexa::stream
