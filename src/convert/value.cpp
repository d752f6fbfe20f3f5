/*
 * Builds, compares, looks up and prints the values of a converted entry. Each factory stores one
 * alternative of the variant, and kind() reads its index, so the order of Storage and of ConvKind
 * must stay the same. put and find work on an object's sorted map, while describe walks nested
 * arrays and objects recursively and appends to a single string.
 */
#include "convert/value.hpp"

#include <cstdio>
#include <type_traits>

#include "base/text.hpp"

namespace vexa::convert {

ConvValue ConvValue::boolean(bool value) {
  ConvValue v;
  v.data_ = value;
  return v;
}

ConvValue ConvValue::integer(std::int64_t value) {
  ConvValue v;
  v.data_ = value;
  return v;
}

// The wrapper type keeps a number apart from a text with the same characters. The text is not
// checked to be a number.
ConvValue ConvValue::number(std::string text) {
  ConvValue v;
  v.data_ = ConvNumber{std::move(text)};
  return v;
}

ConvValue ConvValue::text(std::string text) {
  ConvValue v;
  v.data_ = std::move(text);
  return v;
}

ConvValue ConvValue::bytes(std::string bytes) {
  ConvValue v;
  v.data_ = ConvBytes{std::move(bytes)};
  return v;
}

ConvValue ConvValue::array(ConvArray items) {
  ConvValue v;
  v.data_ = std::move(items);
  return v;
}

ConvValue ConvValue::object(ConvObject members) {
  ConvValue v;
  v.data_ = std::move(members);
  return v;
}

// The alternative counts as well as the content: integer 1, number "1" and text "1" are three
// different values.
bool operator==(const ConvValue& a, const ConvValue& b) { return a.data_ == b.data_; }

void put(ConvObject& object, std::string_view key, ConvValue value) {
  // One walk down the tree finds the key or the place it goes.
  const auto it = object.lower_bound(key);
  if (it != object.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // `it` is the first greater key or the end, just where the new one belongs, so the hint saves a
  // second search.
  object.emplace_hint(it, std::string(key), std::move(value));
}

// The pointer leads into the map: it survives the insertion of other keys, but not the removal of
// its own.
const ConvValue* find(const ConvObject& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

namespace {

void describe_bytes(std::string& out, std::string_view bytes) {
  if (base::is_utf8(bytes)) {
    out += bytes;
    return;
  }
  // One bad byte puts the whole string on this path, so valid multi-byte letters are escaped too:
  // C3 A9 FF prints as \xC3\xA9\xFF.
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
      continue;
    }
    // Four characters such as \xC3 and the closing NUL.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
  }
}

// Declared ahead because objects and values describe each other in turn.
void describe_into(std::string& out, const ConvValue& value);

void describe_object_into(std::string& out, const ConvObject& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    describe_into(out, member);
  }
  out += '}';
}

void describe_into(std::string& out, const ConvValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ConvNull>) {
          out += '~';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, ConvNumber>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          out += v;
          out += '"';
        } else if constexpr (std::is_same_v<T, ConvBytes>) {
          describe_bytes(out, v.bytes);
        } else if constexpr (std::is_same_v<T, ConvArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            describe_into(out, v[i]);
          }
          out += ']';
        } else {
          describe_object_into(out, v);
        }
      },
      value.storage());
}

}  // namespace

std::string describe(const ConvValue& value) {
  std::string out;
  describe_into(out, value);
  return out;
}

std::string describe(const ConvObject& object) {
  std::string out;
  describe_object_into(out, object);
  return out;
}

}  // namespace vexa::convert
