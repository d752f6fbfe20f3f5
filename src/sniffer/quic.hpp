// The QUIC sniffer: finds the server name in the Initial packets of a UDP
// session and makes the session's routing wait for it, three seconds at most.
#pragma once

#include <chrono>
#include <mutex>

#include "io/deadline.hpp"
#include "sniffer/packet_sniffer.hpp"
#include "sniffer/quic_initial.hpp"

namespace vexa::sniffer {

// How long a session's routing waits for the name.
inline constexpr std::chrono::seconds kQuicWaitLimit{3};

class QuicSniffer final : public PacketSniffer {
 public:
  using PacketSniffer::PacketSniffer;
  NetworkKind network() const override { return NetworkKind::Udp; }
  // A QUIC sniffer cannot read a stream.
  SniffResult sniff(ConstByteSpan) const override { return std::unexpected(SniffError::of(SniffErrorKind::Invalid)); }
  std::string_view protocol() const override { return "quic"; }
  PacketSniffSessionPtr wrap_sender(OnSniffed on_sniffed, io::RuntimePtr runtime) const override;
};

// The sniffing state of one UDP session (QUIC). Sniffing ends when a name is
// found, when a packet cannot be read as an Initial, on close(), or when the
// wait limit passes; from then on inspect() is a flag test.
class QuicSniffingSender final : public PacketSniffSession {
 public:
  QuicSniffingSender(OnSniffed on_sniffed, io::RuntimePtr runtime);
  // Stops the wait timer, so an ended session leaves no task behind.
  ~QuicSniffingSender() override;

  void inspect(ConstByteSpan payload) override;
  void close() override;
  io::Task<> sniff_metadata(constant::Metadata& metadata) override;

 private:
  // Under mutex_: marks sniffing done and fires the deadline.
  void end_locked();

  OnSniffed on_sniffed_;
  io::Deadline deadline_;
  std::mutex mutex_;
  QuicClientHelloReader reader_;
  bool done_ = false;
};

}  // namespace vexa::sniffer
