// The controller's credential check: "Bearer <secret>" in the authorization
// header on any request, or a `token` query parameter on WebSocket upgrade
// requests (browsers cannot set headers on those). Compared in constant
// time; nothing about a refusal is logged.
#pragma once

#include <string_view>

#include "controller/http.hpp"

namespace vexa::controller {

// Byte-equal, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Whether the request carries the secret. `secret` is non-empty.
bool request_authorized(const Request& req, std::string_view secret);

// The value of the first `key` piece of a raw query (split at '&', each
// piece at its first '='; no percent-decoding); none when no piece has the
// key. A piece without '=' has the empty value.
std::optional<std::string_view> raw_query_param(std::string_view query, std::string_view key);

}  // namespace vexa::controller
