// XHTTP's stream-up mode: reads take the download GET's body, writes go
// into the upload POST's body, each on a request stream of its own.
#pragma once

#include "io/conn.hpp"

namespace vexa::h2::xhttp {

class StreamUpConn final : public io::StreamConn, public io::CloseWrite {
 public:
  StreamUpConn(io::StreamConnPtr download, io::StreamConnPtr upload)
      : download_(std::move(download)), upload_(std::move(upload)) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override { return download_->read(out); }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override { return download_->read_buffer(buf); }
  // The download's: a relay holds no buffer for an idle download.
  io::Task<base::Result<>> wait_readable() override { return download_->wait_readable(); }
  io::ParkedReadable* parked_readable() override { return download_->parked_readable(); }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override { return upload_->write(in); }
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override { return upload_->write_buffer(std::move(buf)); }
  // Ends the upload body (after the writes before it) and lets both go.
  base::Result<> close() override {
    (void)upload_->close();
    return download_->close();
  }
  std::optional<base::SocketAddr> local_addr() const override { return upload_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return upload_->remote_addr(); }
  base::Result<> set_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_read_deadline(io::OptDuration) override { return {}; }
  base::Result<> set_write_deadline(io::OptDuration) override { return {}; }
  // The upload's end, the download read on.
  io::CloseWrite* as_close_write() override { return upload_->as_close_write() ? this : nullptr; }
  io::Task<base::Result<>> close_write() override { return upload_->as_close_write()->close_write(); }

 private:
  io::StreamConnPtr download_;
  io::StreamConnPtr upload_;
};

}  // namespace vexa::h2::xhttp
