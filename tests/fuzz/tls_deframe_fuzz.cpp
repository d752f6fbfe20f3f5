// Fuzz target of the record reader and the handshake joiner. The first
// byte picks the connection's setup, the second how the stream is cut into
// reads. In the plain setups the rest is the stream itself; in the sealed
// setup it is a list of (type, length, content) records, each sealed here
// under the reader's key so that the joiner sees what decrypted records
// leave in the buffer (tags, padding). Whatever the bytes, the connection
// must not crash, every handshake message it hands over must be whole and
// within bounds, a failure must repeat unchanged, and when the stream is
// taken without failure the messages must be exactly the ones the
// handshake records carry, joined independently here.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "base/wire.hpp"
#include "tls/keys/record.hpp"
#include "tls/record/connection.hpp"

namespace {

using vexa::base::ConstByteSpan;
using vexa::tls::codec::ContentType;
using vexa::tls::codec::ProtocolVersion;
using vexa::tls::codec::TlsResult;
namespace keys = vexa::tls::keys;
namespace rec = vexa::tls::record;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes kKey(16, 0x42);
const keys::TrafficIv kIv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class Recorder final : public rec::HandshakeState {
 public:
  explicit Recorder(std::vector<Bytes>& messages) : messages_(messages) {}
  TlsResult<std::unique_ptr<rec::HandshakeState>> handle(rec::CommonState& common,
                                                         const rec::InboundMessage& m) override {
    if (m.typ == ContentType::Handshake) {
      check(m.payload.size() >= 4);
      const std::uint32_t body = vexa::base::wire::load_be24(m.payload.subspan(1));
      check(body <= rec::kMaxHandshakeBody && m.payload.size() == 4 + body);
      messages_.emplace_back(m.payload.begin(), m.payload.end());
    } else if (m.typ == ContentType::ApplicationData) {
      common.take_received_plaintext(m.payload);
    }
    return nullptr;
  }

 private:
  std::vector<Bytes>& messages_;
};

class Reader final : public rec::TransportReader {
 public:
  Reader(ConstByteSpan bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  rec::IoResult read(vexa::base::ByteSpan into) override {
    if (bytes_.empty()) return std::unexpected(vexa::base::IoError::from_kind(vexa::base::IoErrorKind::WouldBlock));
    const std::size_t n = std::min({into.size(), step_, bytes_.size()});
    std::copy_n(bytes_.begin(), n, into.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  ConstByteSpan bytes_;
  std::size_t step_;
};

// The whole handshake messages in the joined handshake payloads.
std::vector<Bytes> split_messages(const Bytes& joined) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (joined.size() - at >= 4) {
    const std::size_t n = 4 + vexa::base::wire::load_be24(ConstByteSpan(joined).subspan(at + 1));
    if (joined.size() - at < n) break;
    out.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(at),
                     joined.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// The handshake payloads of the whole records of a plain stream.
Bytes plain_handshake_payloads(ConstByteSpan stream) {
  Bytes joined;
  while (stream.size() >= 5) {
    const std::size_t len = vexa::base::wire::load_be16(stream.subspan(3));
    if (stream.size() < 5 + len) break;
    if (stream[0] == 0x16) joined.insert(joined.end(), stream.begin() + 5, stream.begin() + 5 + len);
    stream = stream.subspan(5 + len);
  }
  return joined;
}

// Seals the fuzzer's records; `joined` gets the handshake contents.
Bytes sealed_stream(ConstByteSpan input, Bytes& joined) {
  auto enc = keys::tls13_aes128_gcm().encrypter(keys::TrafficKey(kKey), kIv);
  Bytes stream;
  std::uint64_t seq = 0;
  while (input.size() >= 3) {
    // Handshake, application data or alert; sizes up to a whole record.
    static constexpr ContentType kTypes[] = {ContentType::Handshake, ContentType::Handshake,
                                             ContentType::ApplicationData, ContentType::Alert};
    const ContentType type = kTypes[input[0] % 4];
    const std::size_t len =
        std::min<std::size_t>(vexa::base::wire::load_be16(input.subspan(1)) % 16385, input.size() - 3);
    const ConstByteSpan content = input.subspan(3, len);
    input = input.subspan(3 + len);
    if (type == ContentType::Handshake) joined.insert(joined.end(), content.begin(), content.end());
    const ConstByteSpan pieces[] = {content};
    auto sealed = enc->encrypt(keys::PlainRecord{type, ProtocolVersion::TLSv1_2, pieces}, seq++);
    check(sealed.has_value());
    const Bytes record = rec::encode_record(std::move(*sealed));
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t setup = data[0];
  const std::size_t step = 1 + data[1] * 67;
  const ConstByteSpan input(data + 2, size - 2);
  const int mode = setup % 4;  // 0, 1: plain; 2: TLS 1.3 before keys; 3: sealed

  Bytes joined;
  Bytes stream;
  if (mode == 3) stream = sealed_stream(input, joined);
  else stream.assign(input.begin(), input.end());

  std::vector<Bytes> messages;
  auto common = rec::CommonState::create((setup & 4) ? rec::Side::Server : rec::Side::Client, std::nullopt);
  check(common.has_value());
  rec::Connection conn(std::move(*common), std::make_unique<Recorder>(messages));
  rec::CommonState& state = conn.common();
  if (mode == 1) state.negotiated_version = ProtocolVersion::TLSv1_2;
  if (mode >= 2) state.negotiated_version = ProtocolVersion::TLSv1_3;
  if (mode == 3) {
    state.record_layer.prepare_decrypter(keys::tls13_aes128_gcm().decrypter(keys::TrafficKey(kKey), kIv));
    state.record_layer.start_decrypting();
  }
  state.may_receive_app_data = (setup & 8) != 0;

  Reader reader(stream, step);
  TlsResult<rec::IoStatus> last = conn.process_new_packets();
  while (last) {
    auto n = conn.read_tls(reader);
    if (!n) {
      // Only undrained plaintext or a full buffer stop a read besides the
      // end of the input.
      if (n.error().kind() != vexa::base::IoErrorKind::WouldBlock) {
        check(n.error().message() == "received plaintext buffer full" || n.error().message() == "message buffer full");
        conn.common().received_plaintext = rec::ChunkQueue(rec::kReceivedPlaintextLimit);
        if (n.error().message() == "message buffer full") break;
        continue;
      }
      break;
    }
    check(conn.read_buffer().used() <= rec::kMaxJoiningBuffer);
    last = conn.process_new_packets();
    // After a close_notify nothing more is read.
    if (*n == 0) break;
  }
  if (!last) {
    auto again = conn.process_new_packets();
    check(!again && again.error() == last.error());
    return 0;
  }
  if (state.received_close_notify || conn.read_buffer().used() >= rec::kMaxRecordLen) return 0;
  // Taken without failure: exactly the messages the handshake records hold.
  if (mode != 3) joined = plain_handshake_payloads(stream);
  std::vector<Bytes> expected = split_messages(joined);
  if (mode <= 1 && state.may_receive_app_data) {
    // One renegotiation request is refused with a warning, not handed on.
    const std::uint8_t refused = (setup & 4) ? 1 : 0;
    std::erase_if(expected, [&](const Bytes& m) { return m[0] == refused; });
  }
  check(messages == expected);
  return 0;
}
