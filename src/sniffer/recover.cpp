/*
 * Recovers a host name from a connection's first bytes within a time limit, through a dispatcher
 * of its own. recover_host() runs that dispatcher's sniff against the limit, and a host found in
 * time must still be accepted before it is applied to the metadata.
 */
#include "sniffer/recover.hpp"

#include "io/with_timeout.hpp"
#include "sniffer/http.hpp"
#include "sniffer/tls.hpp"

namespace vexa::sniffer {

const SnifferDispatcherPtr& recovery_sniffer() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const SnifferDispatcherPtr dispatcher = [] {
    const PortRanges all = constant_ports("1-65535", "1-65535 是合法端口范围");
    SnifferSettings settings;
    settings.entries.push_back({std::make_unique<TlsSniffer>(all), true});
    settings.entries.push_back({std::make_unique<HttpSniffer>(all), true});
    return std::make_shared<SnifferDispatcher>(std::move(settings));
  }();
  return dispatcher;
}

io::Task<SniffOutcome> recover_host(io::RuntimePtr runtime, io::BufferedConn& conn, constant::Metadata& metadata) {
  const SnifferDispatcherPtr& recovery = recovery_sniffer();
  // A late sniff is cancelled for real: it neither reads on nor writes the
  // metadata after this call.
  auto winner = co_await io::with_timeout(recovery->sniff_stream(conn, metadata, false), kRecoveryLimit, *runtime);
  // No result means the limit passed first.
  if (!winner) co_return SniffOutcome::Unchanged;
  StreamSniff& sniffed = *winner;
  if (!sniffed.host) co_return sniffed.client_closed ? SniffOutcome::ClientClosed : SniffOutcome::Unchanged;
  if (!recovery->accept_sniffed_host(*sniffed.host)) co_return SniffOutcome::Unchanged;
  SnifferDispatcher::apply_sniffed_host(metadata, *sniffed.host, true);
  co_return SniffOutcome::Sniffed;
}

}  // namespace vexa::sniffer
