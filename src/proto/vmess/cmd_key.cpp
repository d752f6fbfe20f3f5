/*
 * Turns a user's id text into its 16-byte command key with one MD5 pass over the id bytes and a
 * fixed salt.
 */
#include "proto/vmess/cmd_key.hpp"

#include <algorithm>

#include "base/md5.hpp"
#include "proto/userid/userid.hpp"

namespace vexa::proto::vmess {

namespace {
// Hashed as its 36 ASCII characters, without terminator.
constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
}  // namespace

CommandKey cmd_key(std::string_view id_text) {
  const auto id = userid::uuid_map(id_text);
  // 16 id bytes and 36 salt characters, 52 in all, which the two copies fill.
  std::array<std::uint8_t, 16 + kCommandKeySalt.size()> input{};
  std::copy(id.begin(), id.end(), input.begin());
  const auto salt = base::text_bytes(kCommandKeySalt);
  std::copy(salt.begin(), salt.end(), input.begin() + id.size());
  return base::md5_digest(input);
}

}  // namespace vexa::proto::vmess
