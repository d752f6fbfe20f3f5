// PluginMuxConn: the client half of the v2ray-plugin's `mux` framing over
// its WebSocket stream. The first write announces the one session; every
// write goes out as Keep frames, each read gives data of one frame, frames
// without data for the session are skipped, and an End frame is the end
// of the stream. No End frame is sent: closing closes the stream beneath.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "io/conn.hpp"
#include "proto/plugin_mux/frame.hpp"

namespace vexa::stream {

class PluginMuxConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  explicit PluginMuxConn(io::StreamConnPtr inner) : ForwardingStreamConn(std::move(inner)) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  io::CloseWrite* as_close_write() override { return nullptr; }

 private:
  // Reads frame heads until one brings data; false at an End frame or
  // where the stream beneath ends between frames.
  io::Task<base::Result<bool>> next_data_frame();
  io::Task<base::Result<>> skip(std::size_t n, base::ByteSpan scratch);

  std::atomic<bool> new_sent_{false};
  std::uint32_t remaining_ = 0;
  bool ended_ = false;
};

}  // namespace vexa::stream
