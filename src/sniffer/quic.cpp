/*
 * Holds a UDP session's routing until the QUIC client's server name is found, sniffing fails or
 * the wait limit passes. Packets go through inspect() to the reader; a name, a failure or close()
 * sets done_ and fires the deadline, which wakes the task in sniff_metadata() to call the handler.
 * mutex_ guards reader_ and done_.
 */
#include "sniffer/quic.hpp"

namespace vexa::sniffer {

PacketSniffSessionPtr QuicSniffer::wrap_sender(OnSniffed on_sniffed, io::RuntimePtr runtime) const {
  return std::make_shared<QuicSniffingSender>(std::move(on_sniffed), std::move(runtime));
}

QuicSniffingSender::QuicSniffingSender(OnSniffed on_sniffed, io::RuntimePtr runtime)
    : on_sniffed_(std::move(on_sniffed)), deadline_(std::move(runtime)) {
  deadline_.set(kQuicWaitLimit);
}

QuicSniffingSender::~QuicSniffingSender() { deadline_.set(std::nullopt); }

void QuicSniffingSender::end_locked() {
  done_ = true;
  deadline_.set(io::Duration::zero());
}

void QuicSniffingSender::inspect(ConstByteSpan payload) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  if (reader_.feed(payload) != QuicClientHelloReader::Step::Continue) end_locked();
}

void QuicSniffingSender::close() {
  std::lock_guard lock(mutex_);
  end_locked();
}

io::Task<> QuicSniffingSender::sniff_metadata(constant::Metadata& metadata) {
  // The deadline is never armed again once fired, so this notifier is the
  // one that ends the wait.
  const auto notifier = deadline_.notifier();
  const auto waker = io::make_waker();
  while (notifier->register_waker(waker)) co_await waker->wait();
  std::optional<std::string> host;
  {
    // After a timeout done_ may still be false; setting it under the lock that reads the name
    // keeps later packets away from the reader.
    std::lock_guard lock(mutex_);
    done_ = true;
    host = reader_.host();
  }
  if (host) on_sniffed_(metadata, *host);
}

}  // namespace vexa::sniffer
