/*
 * Turns configured text into 16-byte ids and builds the fixed flow addons. The text's length alone
 * picks the one shape it may have, and each shape is reduced to the hyphenated form, which
 * base::parse_uuid judges. The two public wrappers differ only in what they do with text that is
 * no UUID: uuid_map hashes it, parse_user_uuid returns the nil id.
 */
#include "proto/userid/userid.hpp"

#include <algorithm>
#include <string>

#include "base/uuid.hpp"
#include "crypto/hash.hpp"

namespace vexa::proto::userid {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// 32 hex digits, with '-' after the 8th, 12th, 16th and 20th when
// `hyphenated`.
std::optional<UserId> parse_digits(std::string_view text, bool hyphenated) {
  if (hyphenated) {
    auto id = base::parse_uuid(text);
    return id ? std::optional<UserId>(*id) : std::nullopt;
  }
  if (text.size() != 32) return std::nullopt;
  // Any '-' already in the text lands off the separator positions and
  // fails there.
  std::string grouped;
  grouped.reserve(36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, so 32 characters become the 36 of the
    // 8-4-4-4-12 form.
    if (i == 8 || i == 12 || i == 16 || i == 20) grouped.push_back('-');
    grouped.push_back(text[i]);
  }
  return parse_digits(grouped, true);
}

bool starts_with_urn(std::string_view text) { return text.starts_with(kUrnPrefix); }

bool braced(std::string_view text) { return text.size() >= 2 && text.front() == '{' && text.back() == '}'; }

}  // namespace

std::optional<UserId> parse_uuid_text(std::string_view text) {
  // The six lengths are distinct: 32 or 36 bare, 2 more in braces (34, 38), 9 more behind the
  // prefix (41, 45).
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (braced(text)) return parse_digits(text.substr(1, 36), true);
      return std::nullopt;
    case 45:
      if (starts_with_urn(text)) return parse_digits(text.substr(kUrnPrefix.size()), true);
      return std::nullopt;
    case 34:
      if (braced(text)) return parse_digits(text.substr(1, 32), false);
      return std::nullopt;
    case 41:
      if (starts_with_urn(text)) return parse_digits(text.substr(kUrnPrefix.size()), false);
      return std::nullopt;
    default: return std::nullopt;
  }
}

UserId uuid_map(std::string_view text) {
  if (auto id = parse_uuid_text(text)) return *id;
  auto ctx = crypto::HashContext::create(crypto::Digest::Sha1);
  std::array<std::uint8_t, 20> digest{};
  const UserId nil_namespace{};
  // The namespace must be hashed before the text; another order would yield a different id than
  // other version-5 implementations.
  ctx->update(nil_namespace);
  ctx->update(base::text_bytes(text));
  ctx->finish(digest);
  UserId out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  // The high four bits become the version, the low four stay from the hash: 0xAB turns into 0x5B.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x50);
  // The top two bits become the variant 10, so 0xFF turns into 0xBF.
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

UserId parse_user_uuid(std::string_view text) { return parse_uuid_text(text).value_or(UserId{}); }

base::Bytes encode_vision_addons() {
  // Field 1 (flow), length-delimited, then the flow's 16 bytes.
  base::Bytes out(2 + kVisionFlow.size());
  // Protobuf tag: field number 1 shifted left by 3, plus wire type 2 for length-delimited.
  out[0] = 0x0A;
  out[1] = static_cast<std::uint8_t>(kVisionFlow.size());
  std::copy(kVisionFlow.begin(), kVisionFlow.end(), out.begin() + 2);
  return out;
}

}  // namespace vexa::proto::userid
