#include "sniffer/recover.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "sniffer/http.hpp"
#include "sniffer/tls.hpp"

namespace vexa::sniffer {

const SnifferDispatcherPtr& recovery_sniffer() {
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
  using namespace boost::asio::experimental::awaitable_operators;
  const SnifferDispatcherPtr& recovery = recovery_sniffer();
  // The operator cancels the loser and waits for it to unwind, so neither a
  // late sniff nor a stray timer outlives this call.
  auto winner = co_await (recovery->sniff_stream(conn, metadata, false) || runtime->sleep(kRecoveryLimit));
  if (winner.index() != 0) co_return SniffOutcome::Unchanged;
  StreamSniff& sniffed = std::get<0>(winner);
  if (!sniffed.host) co_return sniffed.client_closed ? SniffOutcome::ClientClosed : SniffOutcome::Unchanged;
  if (!recovery->accept_sniffed_host(*sniffed.host)) co_return SniffOutcome::Unchanged;
  SnifferDispatcher::apply_sniffed_host(metadata, *sniffed.host, true);
  co_return SniffOutcome::Sniffed;
}

}  // namespace vexa::sniffer
