// random_head: the stream opens with a packet of random bytes, everything
// written is held back until the server has answered, the answer is thrown
// away, and from then on bytes pass unchanged both ways.
#pragma once

#include <atomic>
#include <mutex>

#include "outbound/ssr/obfs.hpp"
#include "outbound/ssr/obfs_conn.hpp"

namespace vexa::outbound::ssr {

class RandomHead final : public Obfs {
 public:
  explicit RandomHead(proto::ssr::ObfsBase base) : base_(std::move(base)) {}
  std::string_view type_name() const override { return "RandomHead"; }
  std::string_view name() const override { return "random_head"; }
  io::StreamConnPtr stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr clock) && override;

 private:
  proto::ssr::ObfsBase base_;
};

class RandomHeadConn final : public WaitingObfsConn {
 public:
  // Held back before the server's answer: a write that finds this much
  // waiting waits for the answer, so a server that never answers cannot
  // make the connection hoard without end.
  static constexpr std::size_t kPendingLimit = 64 * 1024;

  RandomHeadConn(io::StreamConnPtr inner, rt::RuntimeRandPtr rng)
      : WaitingObfsConn(std::move(inner)), rng_(std::move(rng)) {}

  // The first read throws away the server's first delivery (and its
  // error), sends what was held back, then reads on.
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  // Answers the caller's length, also when the bytes were only held back.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;

 private:
  io::Task<base::Result<>> flush(base::Bytes held);

  rt::RuntimeRandPtr rng_;
  std::mutex mutex_;
  base::Bytes pending_;
  bool head_sent_ = false;
  bool response_seen_ = false;
  bool raw_trans_ = false;
  // The reader is sending pending_: writes wait so as not to pass it.
  bool flushing_ = false;
};

}  // namespace vexa::outbound::ssr
