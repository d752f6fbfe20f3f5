/*
 * Opens the client side of a WebSocket or plain HTTP upgrade over a stream already connected. dial
 * settles the early-data plan, then either leaves the handshake to an EarlyDataConn or runs
 * client_handshake at once. That sends the request, reads the answer through a layer that keeps
 * the bytes following the head, and wraps the stream for the chosen mode. With fast open the
 * answer is left to DeferredResponseConn, which checks it on the first read.
 */
#include "stream/websocket/client.hpp"

#include <charconv>

#include "base/base64.hpp"
#include "convert/url.hpp"
#include "stream/stream_io.hpp"
#include "stream/websocket/early_data_conn.hpp"
#include "stream/websocket/head_reader.hpp"
#include "stream/websocket/websocket_conn.hpp"

namespace vexa::stream::websocket {

namespace ws = proto::websocket;
using base::BaseError;
using base::Result;

namespace {

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars takes no plus sign, so it is cut off first: "+2048" gives 2048, while "2048x", an
  // empty text and a number past 32 bits give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

io::Task<Result<>> read_upgrade_response(io::PrefixedConn& conn) {
  auto head = co_await read_http_head(conn, ws::kResponseTooLarge);
  if (!head) co_return base::fail(std::move(head.error()));
  auto response = ws::parse_response_head(*head);
  if (!response) co_return base::fail(std::move(response.error()));
  co_return ws::check_upgrade_response(*response);
}

io::Task<Result<io::StreamConnPtr>> client_handshake(io::StreamConnPtr inner, HandshakeSettings settings,
                                                     std::optional<std::string> early_data) {
  rt::RuntimeRandPtr rand = settings.rand ? settings.rand : std::make_shared<rt::SystemRand>();
  std::optional<std::string> key;
  if (!settings.http_upgrade) {
    // The 16 random bytes become a key of 24 characters; in the plain upgrade mode the key stays
    // unset.
    std::array<std::uint8_t, 16> nonce{};
    rand->fill_bytes(nonce);
    key = base::base64_encode(nonce, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
  }
  const std::string path = ws::normalize_request_path(settings.path);
  ws::ClientRequest request{settings.host, path, key, &settings.headers, early_data, settings.early_data_header};
  const std::string head = ws::build_client_request(request);
  if (auto r = co_await write_all(*inner, base::text_bytes(head)); !r) co_return base::fail(std::move(r.error()));
  // The server may send data right behind its answer; this layer keeps what the head reader takes
  // past the head.
  auto conn = head_reading(std::move(inner));
  if (settings.http_upgrade && settings.fast_open) co_return std::make_unique<DeferredResponseConn>(std::move(conn));
  if (auto r = co_await read_upgrade_response(*conn); !r) co_return base::fail(std::move(r.error()));
  if (settings.http_upgrade) co_return io::PrefixedConn::unwrap(std::move(conn));
  co_return std::make_unique<WebSocketConn>(std::move(conn), std::move(rand));
}

EarlyDataPlan plan_early_data(std::string_view path, std::int32_t max_early_data, std::string_view header) {
  const convert::PathQuery parts = convert::split_path_query(path);
  // `ed=2048` yields a limit of 2048 and replaces the configured header too. The first `ed`
  // decides: if its value is no number the loop ends and the configured values stand.
  for (const auto& pair : parts.query) {
    if (pair.key != "ed") continue;
    const auto limit = parse_i32(pair.value);
    if (!limit) break;
    return {convert::encode_query_sorted(parts, "ed"), *limit, "Sec-WebSocket-Protocol"};
  }
  return {std::string(path), max_early_data, std::string(header)};
}

io::Task<Result<io::StreamConnPtr>> dial(io::StreamConnPtr inner, WsDialOptions options) {
  EarlyDataPlan plan = plan_early_data(options.path, options.max_early_data, options.early_data_header_name);
  HandshakeSettings settings{std::move(options.host), std::move(plan.path),       std::move(options.headers),
                             std::move(plan.header),  options.v2ray_http_upgrade, options.v2ray_http_upgrade_fast_open,
                             std::move(options.rand)};
  // Nothing is sent yet in this case. The test also keeps a negative limit, such as one from
  // `ed=-1`, out of the cast to an unsigned size.
  if (plan.max_early_data > 0)
    co_return std::make_unique<EarlyDataConn>(std::move(inner), std::move(settings),
                                              static_cast<std::size_t>(plan.max_early_data));
  co_return co_await client_handshake(std::move(inner), std::move(settings));
}

DeferredResponseConn::DeferredResponseConn(std::unique_ptr<io::PrefixedConn> inner)
    : ForwardingStreamConn(std::move(inner)) {}

io::Task<Result<>> DeferredResponseConn::checked() {
  // Held across the whole check: a second reader waits here and then finds the outcome, rather
  // than reading the answer's bytes itself.
  auto held = co_await check_lock_.lock();
  if (!outcome_) {
    auto r = co_await read_upgrade_response(*inner_);
    // Only the text is kept, so that each later read can build its own error from it.
    outcome_ = r ? std::string() : r.error().message();
  }
  if (!outcome_->empty()) co_return base::fail(BaseError::message(*outcome_));
  co_return Result<>{};
}

io::Task<Result<std::size_t>> DeferredResponseConn::read(base::ByteSpan out) {
  if (auto r = co_await checked(); !r) co_return base::fail(std::move(r.error()));
  co_return co_await inner_->read(out);
}

io::Task<Result<>> DeferredResponseConn::read_buffer(base::Buffer& buf) {
  if (auto r = co_await checked(); !r) co_return base::fail(std::move(r.error()));
  co_return co_await inner_->read_buffer(buf);
}

}  // namespace vexa::stream::websocket
