// The base of the in-memory stream connections of tests and fuzz targets,
// which give their own reads and writes: a buffer written goes through
// write(), closing does nothing, there are no addresses, deadlines are
// taken and ignored, and there is no half close.
#pragma once

#include <optional>

#include "io/conn.hpp"

namespace vexa::testing {

class InertStreamConn : public io::StreamConn {
 public:
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override {
    auto n = co_await write(buf.data());
    if (!n) co_return base::fail(n.error());
    co_return base::Result<>{};
  }
  base::Result<> close() override { return {}; }
  std::optional<base::SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<base::SocketAddr> remote_addr() const override { return std::nullopt; }
  base::Result<> set_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return nullptr; }
};

}  // namespace vexa::testing
