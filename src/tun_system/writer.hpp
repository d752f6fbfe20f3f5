// The writer task of the system stack ("tun-system-writer"): it drains the
// write queue into the TUN device, up to a batch of 128 packets per device
// write, and owns the device's write side until it ends.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "tun_system/backend_record.hpp"
#include "tun_system/reader.hpp"

namespace vexa::tun_system {

inline constexpr std::size_t kWriteBatch = 128;

// The device's write side as the writer uses it.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Every packet written, or the first error.
  virtual io::Task<std::expected<void, base::IoError>> write_batch(std::span<const base::ConstByteSpan> packets) = 0;
};

// The writer task. Ends quietly on `stop`; a write error is reported
// ("writer error") unless `stop` was raised. It lets go of `device` as it
// ends, whichever way.
io::Task<base::Result<>> run_system_writer(std::shared_ptr<PacketSender> device, std::shared_ptr<ReaderContext> ctx,
                                           StopSignalPtr stop);

// Lets go of the writer's hold on the device's write side.
void release_writer_device(std::shared_ptr<PacketSender>& device);

}  // namespace vexa::tun_system
