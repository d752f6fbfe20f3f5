// One datagram an inbound hands to the tunnel, and the job that carries it
// through the UDP path bound to its metadata.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "constant/metadata.hpp"

namespace vexa::tunnel {

using base::ConstByteSpan;
using base::Result;
using base::SocketAddr;
using constant::Metadata;

// Implemented by every inbound for each datagram it receives. The tunnel
// owns the packet once handed over; it may still write replies through it
// after release().
class InboundPacket {
 public:
  virtual ~InboundPacket() = default;
  // Sends `payload` to the client as if it came from `from`. Must not wait:
  // a reply that cannot go out now fails (the session then ends).
  virtual Result<> write_back(ConstByteSpan payload, const SocketAddr& from) = 0;
  // The datagram's payload; valid until release().
  virtual ConstByteSpan data() const = 0;
  // Gives the payload's storage back. Called once, when the datagram has
  // been forwarded or dropped.
  virtual void release() = 0;
  // The client's address.
  virtual SocketAddr source_addr() const = 0;
};

using InboundPacketPtr = std::shared_ptr<InboundPacket>;

// A received datagram bound to its (normalised) metadata and session key.
// Shared by the queues, the sender and the reply path.
class UdpJob {
 public:
  UdpJob(InboundPacketPtr packet, Metadata metadata, std::string key)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(std::move(key)) {}
  // Copies the metadata straight into the job and lets `normalize` amend
  // the copy in place: one copy per datagram, no move of the large record.
  template <class Normalize>
  UdpJob(InboundPacketPtr packet, const Metadata& metadata, std::string key, Normalize normalize)
      : packet_(std::move(packet)), metadata_(metadata), key_(std::move(key)) {
    normalize(metadata_);
  }
  ~UdpJob() { discard(); }
  UdpJob(const UdpJob&) = delete;
  UdpJob& operator=(const UdpJob&) = delete;

  Result<> write_back(ConstByteSpan payload, const SocketAddr& from) const {
    return packet_->write_back(payload, from);
  }
  ConstByteSpan payload() const { return packet_->data(); }
  // Releases the packet's payload; later calls do nothing.
  void discard() {
    if (!released_.exchange(true, std::memory_order_acq_rel)) packet_->release();
  }
  SocketAddr source_addr() const { return packet_->source_addr(); }
  const InboundPacketPtr& packet() const { return packet_; }
  const Metadata& metadata() const { return metadata_; }
  const std::string& key() const { return key_; }

 private:
  InboundPacketPtr packet_;
  Metadata metadata_;
  std::string key_;
  std::atomic<bool> released_{false};
};

using UdpJobPtr = std::shared_ptr<UdpJob>;

}  // namespace vexa::tunnel
