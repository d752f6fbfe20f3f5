// The value of a converted share link: one proxy entry as an option map, in
// the shape the proxies section of a configuration has.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::convert {

class ConvValue;

struct ConvNull {
  bool operator==(const ConvNull&) const = default;
};

// A JSON number kept as the text it was written in: the bridge to YAML picks
// its integer or float form, so nothing is lost to a double on the way.
struct ConvNumber {
  std::string text;
  bool operator==(const ConvNumber&) const = default;
};

// A byte string that need not be UTF-8: percent-decoded or base64-decoded
// parts of a link (names, user info, raw query values). The bridge refuses
// one that is not UTF-8.
struct ConvBytes {
  std::string bytes;
  bool operator==(const ConvBytes&) const = default;
};

using ConvArray = std::vector<ConvValue>;
// Keys in byte order (std::string compares as unsigned bytes), unique; an
// insert of a present key replaces its value.
using ConvObject = std::map<std::string, ConvValue, std::less<>>;

// The variants in this order; the numbers are the bridge's tags.
enum class ConvKind : std::uint8_t { Null, Bool, Int, Number, String, Bytes, Array, Object };

class ConvValue {
 public:
  using Storage = std::variant<ConvNull, bool, std::int64_t, ConvNumber, std::string, ConvBytes, ConvArray, ConvObject>;

  ConvValue() = default;  // Null
  static ConvValue boolean(bool value);
  static ConvValue integer(std::int64_t value);
  static ConvValue number(std::string text);
  static ConvValue text(std::string text);
  static ConvValue bytes(std::string bytes);
  static ConvValue array(ConvArray items);
  static ConvValue object(ConvObject members);

  ConvKind kind() const { return static_cast<ConvKind>(data_.index()); }
  bool is(ConvKind k) const { return kind() == k; }

  // The payload when the value holds that variant, else null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }

  const Storage& storage() const { return data_; }
  Storage& storage() { return data_; }

  friend bool operator==(const ConvValue& a, const ConvValue& b);

 private:
  Storage data_;
};

// One converted proxy entry.
using ProxyMapping = ConvObject;

// Inserts or replaces `key`.
void put(ConvObject& object, std::string_view key, ConvValue value);

// The member `key`, or null.
const ConvValue* find(const ConvObject& object, std::string_view key);

// A compact one-line form for logs and test failures: objects as
// {k: v, ...} in key order, arrays as [a, b], texts and bytes bare (bytes
// that are not UTF-8 as \xNN), null as ~, numbers as written.
std::string describe(const ConvValue& value);
std::string describe(const ConvObject& object);

}  // namespace vexa::convert
