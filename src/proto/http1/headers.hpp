// HTTP/1 header fields: the one list every HTTP speaker of the daemon keeps
// them in, and the rules read from them (framing, hop-by-hop fields, field
// syntax).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::proto::http1 {

using Header = std::pair<std::string, std::string>;

// Fields in the order they were written or are to be written, a name as
// often as it came. A plain vector of pairs underneath, so that a list is
// built, compared and walked as one; names match ASCII case-insensitively
// in the lookups.
class HeaderList : public std::vector<Header> {
 public:
  using Entry = Header;
  using std::vector<Header>::vector;

  void add(std::string name, std::string value) { emplace_back(std::move(name), std::move(value)); }
  // The first value of the name, or none.
  const std::string* get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  void remove_all(std::string_view name);
  // Removes every header of that name, then appends the one.
  void set(std::string name, std::string value);
  const std::vector<Header>& entries() const { return *this; }
  std::vector<Header>& entries() { return *this; }
};

// Each repeat of a name (matched ignoring case) moved to just after the
// last field of that name before it: the fields of a name come together,
// in the order they came, at the place of the first.
void group_repeats(HeaderList& headers);

// Whether the comma-separated list in `value` (none: no list) holds
// `token`, ignoring case and the blanks around each item.
bool has_token(const std::string* value, std::string_view token);

void remove_hop_by_hop_headers(HeaderList& headers);
void remove_proxy_headers(HeaderList& headers);

// A byte of a token: a letter, a digit or one of !#$%&'*+-.^_`|~. Asked of
// every byte of every field name, hence a table here.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
inline bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }
// A field name is a token; a value holds no line break, NUL or other
// control byte but the tab.
bool valid_field_name(std::string_view name);
bool valid_field_value(std::string_view value);

// An unsigned decimal (one leading '+' allowed) that fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The body length a head's Content-Length headers give. Repeats of one
// value (in several headers or as a list in one) are that value; values
// that differ, or one that is not a number, leave the message's framing
// unknown, and a reader that trusted one of them would take the rest of
// the body for the next message.
struct DeclaredLength {
  enum class Kind : std::uint8_t { None, Valid, Invalid };
  Kind kind = Kind::None;
  std::uint64_t value = 0;
};
DeclaredLength declared_content_length(const HeaderList& headers);

}  // namespace vexa::proto::http1
