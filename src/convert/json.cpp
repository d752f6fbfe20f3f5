#include "convert/json.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace vexa::convert {
namespace {

bool json_at_end(const JsonCursor& c) { return c.pos >= c.input.size(); }

unsigned char json_peek(const JsonCursor& c) { return static_cast<unsigned char>(c.input[c.pos]); }

void json_skip_space(JsonCursor& c) {
  while (!json_at_end(c)) {
    const unsigned char b = json_peek(c);
    if (b != ' ' && b != '\t' && b != '\n' && b != '\r') return;
    ++c.pos;
  }
}

void json_skip_digits(JsonCursor& c, bool& seen) {
  while (!json_at_end(c) && base::is_ascii_digit(static_cast<char>(json_peek(c)))) {
    ++c.pos;
    seen = true;
  }
}

constexpr char32_t kJsonReplacement = 0xFFFD;

bool json_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool json_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// After the backslash.
bool json_read_escape(JsonCursor& c, std::string& out) {
  if (json_at_end(c)) return false;
  const unsigned char e = json_peek(c);
  ++c.pos;
  switch (e) {
    case '"': out += '"'; return true;
    case '/': out += '/'; return true;
    case '\\': out += '\\'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  const auto unit = parse_json_hex4(c);
  if (!unit) return false;
  if (json_low_surrogate(*unit)) {
    base::utf8_append(out, kJsonReplacement);
  } else if (!json_high_surrogate(*unit)) {
    base::utf8_append(out, *unit);
  } else if (c.input.substr(c.pos).starts_with("\\u")) {
    c.pos += 2;
    const auto low = parse_json_hex4(c);
    if (!low) return false;
    if (json_low_surrogate(*low)) {
      base::utf8_append(out, 0x10000 + (char32_t(*unit) - 0xD800) * 0x400 + (char32_t(*low) - 0xDC00));
    } else {
      base::utf8_append(out, kJsonReplacement);
      if (!json_high_surrogate(*low)) base::utf8_append(out, *low);
    }
  } else {
    base::utf8_append(out, kJsonReplacement);
  }
  return true;
}

std::optional<ConvValue> json_read_number(JsonCursor& c) {
  const std::size_t start = c.pos;
  bool digits = false;
  if (json_peek(c) == '-') ++c.pos;
  json_skip_digits(c, digits);
  if (!json_at_end(c) && json_peek(c) == '.') {
    ++c.pos;
    json_skip_digits(c, digits);
  }
  if (!json_at_end(c) && (json_peek(c) == 'e' || json_peek(c) == 'E')) {
    ++c.pos;
    if (!json_at_end(c) && (json_peek(c) == '+' || json_peek(c) == '-')) ++c.pos;
    bool exponent = false;
    json_skip_digits(c, exponent);
  }
  if (!digits) return std::nullopt;
  return ConvValue::number(std::string(c.input.substr(start, c.pos - start)));
}

std::optional<ConvValue> json_read_word(JsonCursor& c, std::string_view word, ConvValue value) {
  if (!c.input.substr(c.pos).starts_with(word)) return std::nullopt;
  c.pos += word.size();
  return value;
}

// Counts one level of nesting for as long as it lives.
class JsonLevel {
 public:
  explicit JsonLevel(JsonCursor& c) : c_(c) { ++c_.depth; }
  ~JsonLevel() { --c_.depth; }
  JsonLevel(const JsonLevel&) = delete;
  JsonLevel& operator=(const JsonLevel&) = delete;
  bool too_deep() const { return c_.depth > kJsonMaxDepth; }

 private:
  JsonCursor& c_;
};

std::optional<ConvValue> json_read_array(JsonCursor& c) {
  const JsonLevel level(c);
  if (level.too_deep()) return std::nullopt;
  ++c.pos;
  json_skip_space(c);
  ConvArray items;
  if (!json_at_end(c) && json_peek(c) == ']') {
    ++c.pos;
    return ConvValue::array(std::move(items));
  }
  while (true) {
    auto item = parse_json_value(c);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    json_skip_space(c);
    if (json_at_end(c)) return std::nullopt;
    const unsigned char next = json_peek(c);
    ++c.pos;
    if (next == ']') return ConvValue::array(std::move(items));
    if (next != ',') return std::nullopt;
  }
}

std::optional<ConvValue> json_read_object(JsonCursor& c) {
  const JsonLevel level(c);
  if (level.too_deep()) return std::nullopt;
  ++c.pos;
  json_skip_space(c);
  ConvObject members;
  if (!json_at_end(c) && json_peek(c) == '}') {
    ++c.pos;
    return ConvValue::object(std::move(members));
  }
  while (true) {
    json_skip_space(c);
    if (json_at_end(c) || json_peek(c) != '"') return std::nullopt;
    auto key = parse_json_string(c);
    if (!key) return std::nullopt;
    json_skip_space(c);
    if (json_at_end(c) || json_peek(c) != ':') return std::nullopt;
    ++c.pos;
    auto value = parse_json_value(c);
    if (!value) return std::nullopt;
    members.insert_or_assign(std::move(*key), std::move(*value));
    json_skip_space(c);
    if (json_at_end(c)) return std::nullopt;
    const unsigned char next = json_peek(c);
    ++c.pos;
    if (next == '}') return ConvValue::object(std::move(members));
    if (next != ',') return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint16_t> parse_json_hex4(JsonCursor& cursor) {
  if (cursor.pos > cursor.input.size() || cursor.input.size() - cursor.pos < 4) return std::nullopt;
  std::uint16_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = base::hex_value(cursor.input[cursor.pos + i]);
    if (digit < 0) return std::nullopt;
    unit = static_cast<std::uint16_t>((unit << 4) | digit);
  }
  cursor.pos += 4;
  return unit;
}

std::optional<std::string> parse_json_string(JsonCursor& c) {
  if (json_at_end(c) || json_peek(c) != '"') return std::nullopt;
  ++c.pos;
  std::string out;
  while (true) {
    if (json_at_end(c)) return std::nullopt;
    const unsigned char b = json_peek(c);
    if (b == '"') {
      ++c.pos;
      return out;
    }
    if (b == '\\') {
      ++c.pos;
      if (!json_read_escape(c, out)) return std::nullopt;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
      ++c.pos;
    } else if (b >= 0xC0 && b <= 0xF7) {
      const auto sequence = base::utf8_decode_at(c.input, c.pos);
      if (!sequence) return std::nullopt;
      out.append(c.input.substr(c.pos, sequence->len));
      c.pos += sequence->len;
    } else {
      // A stray continuation byte or F8 to FF: read as Latin-1.
      base::utf8_append(out, b);
      ++c.pos;
    }
  }
}

std::optional<ConvValue> parse_json_value(JsonCursor& c) {
  json_skip_space(c);
  if (json_at_end(c)) return std::nullopt;
  const unsigned char b = json_peek(c);
  switch (b) {
    case '"': {
      auto text = parse_json_string(c);
      if (!text) return std::nullopt;
      return ConvValue::text(std::move(*text));
    }
    case '[': return json_read_array(c);
    case '{': return json_read_object(c);
    case 't': return json_read_word(c, "true", ConvValue::boolean(true));
    case 'f': return json_read_word(c, "false", ConvValue::boolean(false));
    case 'n': return json_read_word(c, "null", ConvValue());
    default: break;
  }
  if (b == '-' || base::is_ascii_digit(static_cast<char>(b))) return json_read_number(c);
  return std::nullopt;
}

std::optional<ConvValue> parse_json_text(std::string_view text) {
  JsonCursor cursor{text};
  return parse_json_value(cursor);
}

}  // namespace vexa::convert
