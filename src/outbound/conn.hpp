// The wrappers every outbound connection ends in.
//
// Whatever a dial produced (a kernel socket, a TLS stream, a multiplexed
// sub-stream), the tunnel receives a ChainedConn or a ChainedPacketConn: the
// connection inside a deadline wrapper, the list of outbounds and groups it
// passed through (leaf first, outer group last) with the provider of each,
// the remote destination to display and, for packets, how a destination
// given only by name gets its address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "io/conn.hpp"
#include "io/deadline_conn.hpp"
#include "io/runtime.hpp"
#include "io/slots.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound {

// The chain bookkeeping the tracker and the controller read.
class Connection {
 public:
  virtual ~Connection() = default;
  // Copies, oldest (the leaf) first; the two lists have the same length.
  virtual std::vector<std::string> chains() const = 0;
  virtual std::vector<std::string> provider_chains() const = 0;
  // Both copies at once, into lists the caller owns (their old contents are
  // replaced): one look at the lists, so the two cannot come from different
  // moments of a group's append.
  virtual void copy_chains(std::vector<std::string>& chains, std::vector<std::string>& providers) const {
    chains = this->chains();
    providers = provider_chains();
  }
  // Appends the outbound's name and its provider name ("" for none). A
  // group calls it on the connection its member returned.
  virtual void append_to_chains(const OutboundAdapter& outbound) = 0;
  virtual std::string remote_destination() const = 0;
};

// What dial_context returns.
class OutboundConn : public io::StreamConn, public Connection {};

// Decides how a UDP destination given only by name gets an address.
class UdpResolvePolicy {
 public:
  virtual ~UdpResolvePolicy() = default;
  // `metadata` and `resolver` must outlive the returned operation.
  virtual io::Task<OutboundResult<>> resolve(Metadata& metadata, io::IpResolver& resolver) const = 0;
};

using UdpResolvePolicyPtr = std::shared_ptr<const UdpResolvePolicy>;

// A missing destination IP is looked up from the host name; no address is
// "can't resolve ip" and leaves the metadata unchanged. Direct and the
// protocol outbounds use it.
UdpResolvePolicyPtr resolve_host_policy();
// A missing destination IP becomes 0.0.0.0; never fails, never resolves.
// Reject uses it.
UdpResolvePolicyPtr unspecified_ip_policy();

// What listen_packet_context returns.
class OutboundPacketConn : public io::PacketConn, public Connection {
 public:
  // `metadata` and `resolver` must outlive the returned operation.
  virtual io::Task<OutboundResult<>> resolve_udp(Metadata& metadata, io::IpResolver& resolver) = 0;

  // For a reader that should hold nothing while no packet comes (every idle
  // UDP session waits for replies): completes once a packet may be waiting,
  // without taking it, under the close and deadline rules of
  // wait_read_packet. Readiness may be spurious. Connections that cannot
  // tell complete at once.
  virtual io::Task<Result<>> wait_packet_readable() { co_return Result<>{}; }
  // The waiting packet, taken without waiting, as wait_read_packet would
  // return it; nullopt when none can be taken so (none is waiting, or this
  // connection reads only by waiting): wait_read_packet then reads it.
  virtual std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() { return std::nullopt; }
};

// What a packet connection below a ChainedPacketConn offers so that the
// readiness wait and the non-blocking read reach it past the deadline
// wrapper in between (whose read without a deadline is a plain pass-through
// anyway).
class PacketReadiness {
 public:
  virtual ~PacketReadiness() = default;
  virtual io::Task<Result<>> wait_packet_readable() = 0;
  virtual std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() = 0;
  // Ends every wait_packet_readable waiting now as a spurious readiness.
  virtual void wake_packet_waits() = 0;
};

// The host part of an address text: what lies inside a leading "[...]",
// else what precedes the first ':', else the whole text.
std::string host_of_address(std::string_view address);

// The two chain lists under one lock, held only for one push or one copy.
class ChainLists {
 public:
  std::vector<std::string> chains() const;
  std::vector<std::string> provider_chains() const;
  void copy(std::vector<std::string>& chains, std::vector<std::string>& providers) const;
  void append(const OutboundAdapter& outbound);

 private:
  struct Link {
    std::string name;
    std::string provider;  // "" for none
  };
  template <class Field>
  std::vector<std::string> collect(Field field) const;

  // One lock for both lists: every outbound connection carries them.
  mutable std::mutex mutex_;
  // Most connections pass one outbound only: its link is kept inline, the
  // links groups add after it in `more_`.
  std::optional<Link> leaf_;
  std::vector<Link> more_;
};

// Shared by both wrappers: the connection operations go to the deadline
// wrapper inside (held in place: every outbound connection has one), the
// chain operations to the lists. `Forwarding` is the forwarding base over
// that wrapper.
template <class Forwarding>
class ChainedBase : public Forwarding {
 public:
  template <class InnerConn>
  ChainedBase(InnerConn inner, io::RuntimePtr runtime, const OutboundAdapter& outbound)
      : Forwarding(std::in_place, std::move(inner), std::move(runtime)), remote_destination_(outbound.addr()) {
    lists_.append(outbound);
  }
  // Dropping the wrapper closes the connection below: a read left running
  // in the background by a timeout would otherwise keep it open until the
  // peer sends. Closing only flips state, so a kernel socket is still
  // released (and drained) as on a plain drop.
  ~ChainedBase() override { (void)this->inner_->close(); }

  std::vector<std::string> chains() const override { return lists_.chains(); }
  std::vector<std::string> provider_chains() const override { return lists_.provider_chains(); }
  void copy_chains(std::vector<std::string>& chains, std::vector<std::string>& providers) const override {
    lists_.copy(chains, providers);
  }
  void append_to_chains(const OutboundAdapter& outbound) override { lists_.append(outbound); }

 protected:
  std::string remote_destination_;  // the outbound's addr at creation
  ChainLists lists_;
};

// Byte-transparent itself: it shows the socket exactly when the deadline
// wrapper inside does, which shows it only while it keeps nothing and no
// read deadline is armed, and only when what the outbound dialled is a bare
// socket or a transparent layer over one. A dial that ends in a cipher, a
// framing or a multiplexer (a ForwardingStreamConn) shows none, so the relay
// copies through it.
class ChainedConn final : public ChainedBase<io::TransparentStreamConn<io::InPlace<io::DeadlineConn>, OutboundConn>> {
 public:
  // Puts the stream inside a DeadlineConn on `runtime`'s timers and records
  // the outbound that dialled it. Never fails.
  // The stream may come owned or shared.
  static OutboundConnPtr create(io::ShareableStream stream, const OutboundAdapter& outbound, io::RuntimePtr runtime);

  // The connected peer's address without the port; when the stream has no
  // peer address (a multiplexed sub-stream), the host of the outbound's addr.
  std::string remote_destination() const override;
  // Its wait is the deadline wrapper's.
  io::ParkedReadable* parked_readable() override { return inner_->parked_readable(); }

  using ChainedBase::ChainedBase;
};

// A UDP session's reply read starts before any send and waits for a reply
// that may never come. Without a read deadline it goes straight to the
// connection below and holds no task of its own; a deadline set while it
// waits is handed down (see DeadlinePacketConn), and Direct's packet
// connection applies it to the waiting read.
//
// The readiness wait and the non-blocking read go to the connection below
// (when it offers them) until a read deadline is first set; from then on
// the deadline wrapper may hold a packet or run a read of its own, so they
// answer "ready" and "nothing", which sends the reader to wait_read_packet.
class ChainedPacketConn final
    : public ChainedBase<io::ForwardingConnBase<OutboundPacketConn, io::InPlace<io::DeadlinePacketConn>>> {
 public:
  // Puts the packet connection inside a DeadlinePacketConn, keeps the
  // outbound's resolve policy and records the outbound. Never fails.
  static OutboundPacketConnPtr create(io::SharedPacketConn conn, UdpResolvePolicyPtr policy,
                                      const OutboundAdapter& outbound, io::RuntimePtr runtime);

  // `readiness` is null or the connection `inner` itself, which the wrapper keeps.
  ChainedPacketConn(io::SharedPacketConn inner, PacketReadiness* readiness, io::RuntimePtr runtime,
                    UdpResolvePolicyPtr policy, const OutboundAdapter& outbound);

  io::Task<Result<>> wait_packet_readable() override;
  std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() override;
  Result<> set_read_deadline(io::OptDuration d) override;

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override { return inner_->read_packet(buf); }
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override { return inner_->wait_read_packet(); }
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override {
    return inner_->write_packet(std::move(buf), std::move(dest));
  }

  // Always the host of the outbound's addr.
  std::string remote_destination() const override { return host_of_address(remote_destination_); }
  io::Task<OutboundResult<>> resolve_udp(Metadata& metadata, io::IpResolver& resolver) override {
    return policy_->resolve(metadata, resolver);
  }

 private:
  bool reads_below() const { return readiness_ && !deadline_reads_.load(std::memory_order_acquire); }

  PacketReadiness* readiness_;
  std::atomic<bool> deadline_reads_{false};  // a read deadline has been set
  UdpResolvePolicyPtr policy_;
};

}  // namespace vexa::outbound
