/*
 * Builds the responses that the route handlers return. The JSON builders set the content type and
 * end the body with a line feed; a rejected body is answered in plain text instead.
 */
#include "controller/render.hpp"

namespace vexa::controller {

Response render_error(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.set("content-type", std::string(kJsonType));
  // The wrapping {"message":""} takes 14 bytes and the line feed one, so 16 extra bytes are enough
  // unless characters of the message need escaping.
  r.body.reserve(message.size() + 16);
  JsonWriter w(r.body);
  w.begin_object().member("message", message).end_object();
  r.body.push_back('\n');
  return r;
}

Response json_response(const std::function<void(JsonWriter&)>& write, unsigned status) {
  Response r;
  r.status = status;
  r.set("content-type", std::string(kJsonType));
  JsonWriter w(r.body);
  write(w);
  r.body.push_back('\n');
  return r;
}

Response json_text_response(std::string json, unsigned status) {
  Response r;
  r.status = status;
  r.set("content-type", std::string(kJsonType));
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response body_rejection(const BodyError& error) {
  Response r;
  r.status = error.status;
  r.set("content-type", std::string(kTextType));
  r.body = "Failed to buffer the request body: " + error.cause;
  return r;
}

}  // namespace vexa::controller
