// The answers every route shares: the JSON document (each followed by one
// line feed), the {"message": ...} error, the empty answer, and the
// rejection of a body that could not be collected.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "controller/http.hpp"
#include "controller/json.hpp"

namespace vexa::controller {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

Response render_error(unsigned status, std::string_view message);
inline Response render_error_owned(unsigned status, std::string message) { return render_error(status, message); }

// 200 with the document the writer produces.
Response json_response(const std::function<void(JsonWriter&)>& write, unsigned status = 200);
// 200 with a document already written (without its line feed).
Response json_text_response(std::string json, unsigned status = 200);

// A status with no body and no headers of its own (204, 404, 400 refusals).
Response empty_response(unsigned status);

// "Failed to buffer the request body: {cause}" with the error's status.
Response body_rejection(const BodyError& error);

// The shared messages.
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";

}  // namespace vexa::controller
