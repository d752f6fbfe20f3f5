// SingMuxOutbound: an outbound whose connections are streams of one
// sing-mux session carried by the outbound it wraps. The first connection
// dials the wrapped outbound to the sing-mux marker, sends the session
// request and starts the session; every later one opens a stream on it. A
// stream that cannot be opened drops the session and tries once more on a
// fresh one. UDP associations are streams too (packets with their
// addresses), unless `only_tcp` hands them to the wrapped outbound.
#pragma once

#include <chrono>
#include <memory>

#include "io/runtime.hpp"
#include "mux/session.hpp"
#include "net/fair_lock.hpp"
#include "outbound/outbound.hpp"
#include "proto/singmux/codec.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::singmux {

struct SingMuxSettings {
  proto::singmux::Protocol protocol = proto::singmux::Protocol::H2mux;
  bool padding = false;
  bool only_tcp = false;
  // The carrier's dial, session request and handshake together.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
};

class SingMuxOutbound final : public OutboundAdapter, public std::enable_shared_from_this<SingMuxOutbound> {
 public:
  SingMuxOutbound(OutboundAdapterPtr inner, io::RuntimePtr runtime, rt::RuntimeRandPtr rand, SingMuxSettings settings)
      : inner_(std::move(inner)), runtime_(std::move(runtime)), rand_(std::move(rand)), settings_(settings) {}
  ~SingMuxOutbound() override;

  std::string name() const override { return inner_->name(); }
  AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string addr() const override { return inner_->addr(); }
  bool support_udp() const override { return settings_.only_tcp ? inner_->support_udp() : true; }
  ProxyInfo proxy_info() const override;
  bool support_uot() const override { return settings_.only_tcp ? inner_->support_uot() : true; }
  bool is_ip_level() const override { return inner_->is_ip_level(); }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;
  ProxyPtr unwrap(const Metadata& metadata, bool touch) override { return inner_->unwrap(metadata, touch); }

 private:
  io::Task<OutboundResult<io::StreamConnPtr>> open_stream(base::Bytes dest, bool udp, bool packet_addr);
  io::Task<OutboundResult<std::shared_ptr<mux::MuxClientSession>>> connect_session();

  OutboundAdapterPtr inner_;
  io::RuntimePtr runtime_;
  rt::RuntimeRandPtr rand_;
  SingMuxSettings settings_;
  net::FairLock session_lock_;
  std::shared_ptr<mux::MuxClientSession> session_;  // under session_lock_
};

}  // namespace vexa::outbound::singmux
