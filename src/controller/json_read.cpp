/*
 * Parses JSON text by recursive descent into a tree of JsonValue, and converts integer text to a
 * number. parse_json runs a Reader over the input: value() looks at the first character and hands
 * over to object, array, string or number, and the two containers call value() again one level
 * deeper. All of them share the cursor pos_, and a failure at any depth passes up as an empty
 * optional that ends the whole parse. Numbers stay as text in the tree until json_integer is
 * called on them.
 */
#include "controller/json_read.hpp"

#include <charconv>
#include <set>

namespace vexa::controller {

namespace {

// Each parsing method starts at pos_ and on success leaves it just past what it read. After a
// failure the position means nothing, so a Reader serves for one document. It holds only a view,
// so the text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<JsonValue> document() {
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_ws();
    // Anything left after the value and its whitespace refuses the document, as in "1 2".
    if (pos_ != in_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  // The cursor moves only on a full match, which lets value() try one word after another from the
  // same place.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<JsonValue> value(std::size_t depth) {
    // The outermost value has depth 0, so depth 128 is still read and 129 is refused. This bounds
    // the recursion, and with it the stack a request body can use.
    if (depth > kJsonDepthLimit) return std::nullopt;
    skip_ws();
    if (pos_ >= in_.size()) return std::nullopt;
    JsonValue v;
    const char c = in_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      v.kind = JsonValue::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    if (literal("true")) {
      v.kind = JsonValue::Kind::Bool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.kind = JsonValue::Kind::Bool;
      return v;
    }
    // A fresh JsonValue is already Null. Whatever matched nothing so far goes to number(), which
    // refuses text that does not start like a number.
    if (literal("null")) return v;
    return number();
  }

  std::optional<JsonValue> object(std::size_t depth) {
    ++pos_;
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skip_ws();
      // After a comma the loop comes back here and requires another key, so {"a":1,} is refused.
      if (pos_ >= in_.size() || in_[pos_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_ws();
      if (pos_ >= in_.size() || in_[pos_] != ':') return std::nullopt;
      ++pos_;
      auto member = value(depth + 1);
      if (!member) return std::nullopt;
      v.members.emplace_back(std::move(*key), std::move(*member));
      skip_ws();
      if (pos_ >= in_.size()) return std::nullopt;
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] != '}') return std::nullopt;
      ++pos_;
      return v;
    }
  }

  std::optional<JsonValue> array(std::size_t depth) {
    ++pos_;
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      // A closing bracket straight after a comma is no value, so [1,] fails here. The empty array
      // was dealt with before the loop.
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (pos_ >= in_.size()) return std::nullopt;
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] != ']') return std::nullopt;
      ++pos_;
      return v;
    }
  }

  std::optional<unsigned> hex4() {
    if (pos_ + 4 > in_.size()) return std::nullopt;
    unsigned cp = 0;
    const char* p = in_.data() + pos_;
    const auto [end, ec] = std::from_chars(p, p + 4, cp, 16);
    // from_chars stops at the first character that is not a hex digit, so 12G4 would yield 0x12.
    // Checking the end pointer insists on all four digits.
    if (ec != std::errc() || end != p + 4) return std::nullopt;
    pos_ += 4;
    return cp;
  }

  // Writes one to four bytes by the size of the code point: U+20AC becomes E2 82 AC. Surrogate
  // halves must not get here, and string() refuses unpaired ones first.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= in_.size()) return std::nullopt;
      const char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            // A high surrogate must be followed by its low half.
            if (!literal("\\u")) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return std::nullopt;
          }
          append_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The input ended before the closing quote.
    return std::nullopt;
  }

  std::optional<JsonValue> number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (!digit()) return std::nullopt;
    // A leading zero stands alone. For 01 the number ends after the 0, and the caller then refuses
    // the 1, which is no comma, closing bracket or end of input.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
    }
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    // Keeping the text avoids rounding large or fractional numbers.
    v.text = std::string(in_.substr(start, pos_ - start));
    return v;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

bool JsonValue::has_unique_keys() const {
  std::set<std::string_view> seen;
  for (const auto& [k, v] : members)
    if (!seen.insert(k).second) return false;
  return true;
}

std::optional<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }

std::optional<std::int64_t> json_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t digits_at = text.front() == '-' ? 1 : 0;
  if (digits_at >= text.size()) return std::nullopt;
  // from_chars would accept leading zeros, so 007 and -01 are refused here, while 0 and -0 pass.
  if (text[digits_at] == '0' && text.size() > digits_at + 1) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text such as 1.5 or 1e3 stops the conversion early, and a value beyond 64 bits sets the error
  // code. Both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vexa::controller
