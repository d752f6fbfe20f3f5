/*
 * Seals the client's request and opens the server's response as a two-phase state machine in each
 * direction. On the write side an empty writer_ means the request is still owed: the first seal
 * emits salt, headers and payload together, and later ones emit ordinary chunks. On the read side
 * open_response takes the server's salt, then its sealed header, and after that the ChunkReader
 * handles the input. The request salt ties the two together, since it keys the writer and must
 * come back in the response.
 */
#include "proto/shadowsocks/ss2022_codec.hpp"

#include <algorithm>
#include <string>

namespace vexa::proto::shadowsocks {

namespace {

constexpr std::uint8_t kRequestType = 0;
constexpr std::uint8_t kResponseType = 1;

void put_be16(base::ByteSpan out, std::size_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<Ss2022Codec, CipherError> Ss2022Codec::create(MethodKeysPtr keys, base::Bytes salt,
                                                            base::Bytes destination, std::uint64_t timestamp,
                                                            std::size_t padding) {
  if (salt.size() != keys->key_len()) return std::unexpected(CipherError::key_length(keys->key_len(), salt.size()));
  // Padding outside the range is pulled in, not refused: 0 becomes 1 and 1000 becomes 900.
  return Ss2022Codec(std::move(keys), std::move(salt), std::move(destination), timestamp,
                     std::clamp<std::size_t>(padding, 1, kRequestPaddingMax));
}

std::size_t Ss2022Codec::max_payload() const {
  // With a 32-byte salt and a 7-byte destination this gives 32741 - 32 - 7 - 2 - 16 = 32684, and
  // the whole request is then exactly 32768 bytes.
  if (writer_) return kMaxPiece;
  // Only a payload of 900 bytes or more meets the limit, and it has no
  // padding.
  return kHeadBudget - salt_.size() - destination_.size() - 2 - kTagLen;
}

// Must match the layout seal_request writes. A 16-byte salt, 7-byte destination and 100-byte
// payload with padding 50 need 16 + 11 + 16 + 7 + 2 + 50 = 102 bytes.
std::size_t Ss2022Codec::header_len(std::size_t n) const {
  if (writer_) return kSealedLenSize;
  return salt_.size() + kFixedHeaderLen + kTagLen + destination_.size() + 2 + padding_for(n);
}

base::Result<> Ss2022Codec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  if (!writer_) return seal_request(header, payload, trailer);
  if (!seal_length(*writer_, payload.size(), header) || !seal_unit(*writer_, payload, trailer))
    return base::fail(layer_error(kLayer, CipherError{CipherFault::Aead}));
  return {};
}

base::Result<> Ss2022Codec::seal_request(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  auto cipher = session_cipher(*keys_, salt_);
  if (!cipher) return base::fail(layer_error(kLayer, std::move(cipher.error())));
  const std::size_t s = salt_.size();
  const std::size_t a = destination_.size();
  const std::size_t p = padding_for(payload.size());
  std::copy(salt_.begin(), salt_.end(), header.begin());

  const base::ByteSpan fixed = header.subspan(s, kFixedHeaderLen);
  fixed[0] = kRequestType;
  for (std::size_t i = 0; i < 8; ++i) fixed[1 + i] = static_cast<std::uint8_t>(timestamp_ >> (8 * (7 - i)));
  // Counts the plaintext of the variable unit without its tag: 7 + 2 + 50 + 100 = 159 for the
  // sizes above.
  put_be16(fixed.subspan(9), a + 2 + p + payload.size());

  const std::size_t var_at = s + kFixedHeaderLen + kTagLen;
  std::copy(destination_.begin(), destination_.end(), header.begin() + static_cast<std::ptrdiff_t>(var_at));
  put_be16(header.subspan(var_at + a), p);
  std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(var_at + a + 2), p, std::uint8_t{0});
  // The variable header and the first payload bytes are one sealed unit:
  // the spans lie side by side in one buffer.
  const base::ByteSpan unit(header.data() + var_at, a + 2 + p + payload.size());
  // Both seals draw on one nonce counter, so the fixed header has to go first.
  if (!seal_unit(*cipher, fixed, header.subspan(s + kFixedHeaderLen, kTagLen)) || !seal_unit(*cipher, unit, trailer))
    return base::fail(layer_error(kLayer, CipherError{CipherFault::Aead}));
  // Set only once both seals succeeded, because it switches max_payload, header_len and seal to
  // the chunk form. The destination is then no longer needed, but salt_ stays for the echo check.
  writer_.emplace(std::move(*cipher));
  destination_ = base::Bytes();
  return {};
}

base::Result<stream::Opened> Ss2022Codec::open(base::ByteSpan in) {
  if (!response_read_) return open_response(in);
  return reader_.open(in);
}

// Each call completes at most one step, salt or header, and returns an empty Opened without
// changing state while the input is too short for it.
base::Result<stream::Opened> Ss2022Codec::open_response(base::ByteSpan in) {
  const std::size_t s = salt_.size();
  if (!response_salt_read_) {
    if (in.size() < s) return stream::Opened{};
    auto cipher = session_cipher(*keys_, in.first(s));
    if (!cipher) return base::fail(reader_.fault(std::move(cipher.error())));
    reader_.key(std::move(*cipher));
    response_salt_read_ = true;
    return stream::Opened{s, 0, 0};
  }
  const std::size_t len = kFixedHeaderLen + s + kTagLen;
  if (in.size() < len) return stream::Opened{};
  // Opened in place, so the type, echo and length read below are authenticated plaintext.
  if (!reader_.cipher().open(in.first(len))) return base::fail(reader_.fault(CipherError{CipherFault::Aead}));
  if (in[0] != kResponseType) {
    return base::fail(base::BaseError::message("ss2022: 响应头类型应为 " + std::to_string(kResponseType) + "，得 " +
                                               std::to_string(in[0])));
  }
  // The server's timestamp is not judged: the echo binds the response to
  // this request.
  if (!std::equal(salt_.begin(), salt_.end(), in.begin() + 9))
    return base::fail(base::BaseError::message("ss2022: 响应回显 request-salt 与本连接 salt 不一致"));
  // The first chunk has no sealed length of its own, so the reader is told it here: bytes 12 34
  // (hex) mean 4660.
  reader_.expect_payload(std::size_t{in[9 + s]} << 8 | in[10 + s]);
  response_read_ = true;
  return stream::Opened{len, 0, 0};
}

}  // namespace vexa::proto::shadowsocks
