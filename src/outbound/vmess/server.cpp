/*
 * Takes in one VMess request and turns its transport into a chunk stream. The fixed-length prelude
 * is opened first, since it yields both the user and the length of the sealed rest. The transport
 * is held by value, so a refusal at any step ends its ownership here.
 */
#include "outbound/vmess/server.hpp"

#include "stream/stream_io.hpp"

namespace vexa::outbound::vmess {

namespace vm = proto::vmess;

io::Task<base::Result<AcceptedRequest>> accept_request(io::StreamConnPtr transport, vm::AuthIdChecker& checker,
                                                       std::span<const vm::CommandKey> keys, std::uint64_t now) {
  std::array<std::uint8_t, vm::kRequestPreludeLen> front{};
  if (auto read = co_await stream::read_full(*transport, front); !read) co_return base::fail(std::move(read.error()));
  auto prelude = vm::open_request_prelude(front, checker, keys, now);
  if (!prelude) co_return base::fail(std::move(prelude.error()));
  // Exactly this many bytes are read, so the client's first chunks stay in the transport for the
  // codec.
  base::Bytes sealed(prelude->sealed_len);
  if (auto read = co_await stream::read_full(*transport, sealed); !read) co_return base::fail(std::move(read.error()));
  auto request = vm::open_request_body(keys[prelude->user], *prelude, sealed);
  if (!request) co_return base::fail(std::move(request.error()));
  // Both response secrets are derived from the request's own key and IV, so each direction has its
  // own pair: the request's for reading, these for writing.
  const vm::Key16 response_key = vm::response_secret(request->body_key);
  const vm::Key16 response_iv = vm::response_secret(request->body_iv);
  const auto security = static_cast<vm::Security>(request->security);
  auto read = vm::chunk_cipher(security, request->body_key, request->body_iv);
  if (!read) co_return base::fail(base::message(read.error().message()));
  auto write = vm::chunk_cipher(security, response_key, response_iv);
  if (!write) co_return base::fail(base::message(write.error().message()));
  // The sealed response header is handed to the codec, not sent now. It needs fields of `request`,
  // so this must come before the move below.
  auto codec = vm::ChunkCodec::server(
      std::move(*write), std::move(*read),
      vm::seal_response_header(response_key, response_iv, request->response_auth, request->option));
  AcceptedRequest out{.user = prelude->user, .request = std::move(*request)};
  out.conn = std::make_unique<VmessServerConn>(std::move(transport), std::move(codec));
  co_return out;
}

}  // namespace vexa::outbound::vmess
