// tls1.2_ticket_auth and tls1.2_ticket_fastauth (the same on the wire):
// a ClientHello with a ticket goes out with the first write, the writes
// until the server's hello are queued as records, and after the client's
// Finished the stream travels in application-data records.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "outbound/ssr/obfs.hpp"
#include "outbound/ssr/obfs_conn.hpp"
#include "proto/ssr/obfs_tls12.hpp"

namespace vexa::outbound::ssr {

class Tls12Ticket final : public Obfs {
 public:
  Tls12Ticket(proto::ssr::ObfsBase base, const std::array<std::uint8_t, proto::ssr::kClientIdLen>& client_id,
              bool fastauth)
      : base_(std::move(base)), client_id_(client_id), fastauth_(fastauth) {}
  std::string_view type_name() const override { return "Tls12Ticket"; }
  std::string_view name() const override { return fastauth_ ? "tls1.2_ticket_fastauth" : "tls1.2_ticket_auth"; }
  io::StreamConnPtr stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr clock) && override;

 private:
  proto::ssr::ObfsBase base_;
  std::array<std::uint8_t, proto::ssr::kClientIdLen> client_id_;
  bool fastauth_;
};

class Tls12TicketConn final : public WaitingObfsConn {
 public:
  // Queued during the handshake: a write that finds this much waits for
  // the server's hello.
  static constexpr std::size_t kQueuedLimit = 64 * 1024;
  // A read into the caller's own buffer needs this much room behind the
  // bytes of a record begun earlier; a smaller one goes through a buffer
  // of this layer.
  static constexpr std::size_t kInPlaceLeast = 4096;

  Tls12TicketConn(io::StreamConnPtr inner, proto::ssr::ObfsBase base,
                  const std::array<std::uint8_t, proto::ssr::kClientIdLen>& client_id, rt::RuntimeRandPtr rng,
                  ClockPtr clock);

  // Failures of the server's hello or of a record's head are "ssr
  // tls1.2_ticket_auth conn: <the check's text>".
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> wait_readable() override;
  // Once established: the payload held, then that of the records the
  // socket beneath holds now, read into `buf` and opened there. A refused
  // record head, a failure or the end is left for the next read.
  bool read_at_hand(base::Buffer& buf) override;

 private:
  enum class Stage : std::uint8_t { Initial, HelloSent, Established };

  std::size_t draw(std::size_t n) { return static_cast<std::size_t>(rng_->intn(static_cast<std::int64_t>(n))); }
  base::Bytes client_hello();
  base::Bytes established_records(base::ConstByteSpan in);
  void queue_records(base::ConstByteSpan in);
  std::optional<proto::ssr::Tls12Error> deframe(base::ConstByteSpan bytes);
  io::Task<base::Result<>> finish_handshake();
  // One read of the socket: its records opened, or the server's hello
  // checked and the client's Finished sent; the bytes read, 0 or the
  // error as the socket gave them.
  io::Task<base::Result<std::size_t>> read_round();
  // Established, nothing held to hand out and room in `out` for a read
  // behind the bytes of a record begun earlier.
  bool reads_in_place(base::ByteSpan out) const;
  // Under the lock: the bytes of a record begun earlier put at the front
  // of `out`, their count.
  std::size_t lead_with_held(base::ByteSpan out);
  // Under the lock: the `n` bytes at the front of `out` (held ones first)
  // opened there, the records' payload moved to the front; its length.
  // What a record still coming left is held, a bad head latched.
  std::size_t open_in_place(base::ByteSpan out, std::size_t n);
  // One socket read straight into `out`, opened there: the payload's
  // length (0 while a record is still coming), or the socket's error or
  // end as a read gives it.
  io::Task<base::Result<std::optional<std::size_t>>> read_in_place(base::ByteSpan out);
  bool hello_due();

  proto::ssr::ObfsBase base_;
  std::array<std::uint8_t, proto::ssr::kClientIdLen> client_id_;
  base::Bytes auth_key_;
  rt::RuntimeRandPtr rng_;
  ClockPtr clock_;
  std::mutex mutex_;
  HeldBytes plain_in_;
  base::Bytes records_in_;
  base::Bytes queued_;
  Stage stage_ = Stage::Initial;
  // A record head refused: its bytes stay, and every later read fails.
  std::optional<proto::ssr::Tls12Error> record_error_;
  // Met by a read at hand: the next read gives it (the end as 0).
  std::optional<base::Result<std::size_t>> socket_end_;
  // The reader is sending the client's Finished: writes wait behind it.
  bool finishing_ = false;
};

}  // namespace vexa::outbound::ssr
