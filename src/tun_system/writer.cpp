/*
 * Moves packets from the shared queue to the device in batches until stop is raised or a write
 * fails. Each round pops what is there, wakes the producers, writes the batch and frees its
 * buffers; an empty round sleeps until new items or stop. A batch refused as invalid data is sent
 * again packet by packet.
 */
#include "tun_system/writer.hpp"

#include <vector>

#include "tun_system/write_queue.hpp"

namespace vexa::tun_system {

namespace {

// A batch the device refused for its shape: each packet alone, so that
// only the ones it cannot take are lost.
io::Task<std::expected<void, base::IoError>> write_one_by_one(PacketSender& device, ReaderContext& ctx,
                                                              std::span<const base::ConstByteSpan> packets) {
  for (const base::ConstByteSpan& packet : packets) {
    auto written = co_await device.write_batch(std::span<const base::ConstByteSpan>(&packet, 1));
    if (written) continue;
    // Only invalid data is blamed on the packet and counted; another kind of error ends the run
    // and reaches the writer loop as a failure.
    if (written.error().kind() != base::IoErrorKind::InvalidData) co_return written;
    bump(ctx.record->stats().device_refused);
  }
  co_return std::expected<void, base::IoError>{};
}

}  // namespace

void release_writer_device(std::shared_ptr<PacketSender>& device) { device.reset(); }

io::Task<base::Result<>> run_system_writer(std::shared_ptr<PacketSender> device, std::shared_ptr<ReaderContext> ctx,
                                           StopSignalPtr stop) {
  // Releases through its destructor, so a frame unwound by an exception lets go of the device too.
  struct DeviceRelease {
    std::shared_ptr<PacketSender>& device;
    ~DeviceRelease() { release_writer_device(device); }
  } release{device};

  std::vector<base::PooledBuf> batch;
  std::vector<base::ConstByteSpan> spans;
  batch.reserve(kWriteBatch);
  spans.reserve(kWriteBatch);
  for (;;) {
    while (batch.size() < kWriteBatch) {
      std::optional<base::PooledBuf> packet = ctx->queue->pop();
      if (!packet) break;
      batch.push_back(std::move(*packet));
    }
    if (batch.empty()) {
      if (stop->raised()) break;
      co_await stop->wait_or(*ctx->items);
      if (stop->raised()) break;
      continue;
    }
    // Woken after the pops have made room and before the device write, so producers can refill the
    // queue while the write is pending.
    ctx->space->wake();
    spans.clear();
    for (const auto& packet : batch) spans.emplace_back(packet.bytes());
    auto written = co_await device->write_batch(spans);
    if (!written && written.error().kind() == base::IoErrorKind::InvalidData) {
      written = co_await write_one_by_one(*device, *ctx, spans);
    }
    // The spans point into the batch's buffers, so they are dropped first.
    spans.clear();
    batch.clear();
    if (!written) {
      if (!stop->raised()) report_system_failure(*ctx->record, "tun-system-writer", "writer error", written.error());
      break;
    }
  }
  co_return base::Result<>{};
}

}  // namespace vexa::tun_system
