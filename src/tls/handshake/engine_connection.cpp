#include "tls/handshake/engine_connection.hpp"

#include <algorithm>

namespace vexa::tls::handshake {

std::size_t EngineConnection::write(base::ConstByteSpan plaintext) {
  record::CommonState& common = connection_.common();
  if (!data_->may_send_application_data) {
    record::ChunkQueue& queue = data_->sendable_plaintext;
    const std::size_t room = kSendablePlaintextLimit - std::min(kSendablePlaintextLimit, queue.len());
    const std::size_t taken = std::min(room, plaintext.size());
    if (taken > 0) queue.append(base::Bytes(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(taken)));
    return taken;
  }
  std::size_t taken = 0;
  // In pieces that end at the keys' write limit, so that the records
  // beyond it go under the next keys.
  while (taken < plaintext.size()) {
    const std::size_t rest = plaintext.size() - taken;
    const record::RecordLayer& layer = common.record_layer;
    const std::uint64_t left =
        layer.write_seq_limit() > layer.write_seq() ? layer.write_seq_limit() - layer.write_seq() : 1;
    std::size_t piece = rest;
    if (left <= rest / common.max_fragment_size) piece = static_cast<std::size_t>(left) * common.max_fragment_size;
    const std::size_t n = common.write_plaintext(plaintext.subspan(taken, piece));
    taken += n;
    // A failure is stored by the connection and reported by the next
    // processing.
    if (!connection_.maybe_refresh_traffic_keys() || n < piece) break;
  }
  return taken;
}

}  // namespace vexa::tls::handshake
