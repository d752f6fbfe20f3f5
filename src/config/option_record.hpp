// The option records of proxy entries: how one is declared and read.
//
// A record, or a block nested in one, is a table of its keys under the
// option contract (the rules are listed at OptionTable in decode.hpp):
//
//   Decoded<EchBlock> Decode<EchBlock>::read(const Node& n, const DecodeContext& c) {
//     static const OptionFields<EchBlock> fields = OptionFields<EchBlock>("EchBlock")
//         .strict("enable", &EchBlock::enable)         // a YAML boolean only
//         .field("config", &EchBlock::config);         // weak text
//     return fields.read(n, c);
//   }
//   ...  OptionFields<XOption>("XOption")
//         .field("name", &XOption::name).required()    // weak text, null is ""
//         .field("port", &XOption::port).required()    // weak u16
//         .field("ech-opts", &XOption::ech)            // std::optional<EchBlock>
//         .presence("http-opts", &XOption::http_opts)  // only whether written
//         .field("snd_wnd", &XOption::snd_wnd).alias("snd-wnd")
//         .leftover(&XOption::basic, &BasicOption::deserialize);
//
// A field without a reader gets the weak reader of its type's shape:
//   std::string                        weak::decode_text (null is "")
//   bool                               weak::decode_bool
//   uint16, uint64, int32, int64       weak::decode_u16, _u64, _i32, _i64
//   std::vector<std::string>           weak::decode_string_list
//   std::optional<std::vector<std::string>>  weak::decode_opt_string_list
//   std::optional<Block>               a plain null is absent; anything else,
//                                      a tagged null too, is the block read
//                                      by Decode<Block> (null under tags is
//                                      the block of defaults)
//   any other type                     Decode<T>
// Other integer widths have no weak reader: such a field names its reader.
//
// A strict field (.strict) takes its value only when it already is of the
// type's kind, tags looked through: "invalid type: <found>, expected a
// boolean" (a string, a sequence, u16, i32...), and for an integer outside
// the width "invalid value: integer `N`, expected u16". A strict optional
// field reads a plain null as absent.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/decode.hpp"
#include "config/weak.hpp"

namespace vexa::config {

template <class R>
using OptionFields = Fields<R, Contract::Option>;

// A copy of a proxy entry whose text keys, in every mapping at any depth
// through mappings and sequences, have each '_' made '-' and each ASCII
// upper-case letter lower-cased. Keys that are not texts, and everything
// inside a tagged value, are copied as they are. Two keys of one mapping
// that become equal are one entry: the later value at the earlier place.
// A subtree with nothing to rewrite is shared, not copied. A tree deeper
// than the context allows is refused ("recursion limit exceeded").
Decoded<Node> normalize_option_keys(const Node& entry, const DecodeContext& ctx = DecodeContext());

// A proxy entry read as the option record R: its keys normalised, then R's
// reader (an OptionFields table), whose error comes back unchanged.
template <class R>
Decoded<R> decode_option(const Node& entry, const DecodeContext& ctx = DecodeContext()) {
  auto normalised = normalize_option_keys(entry, ctx);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return Decode<R>::read(*normalised, ctx);
}

namespace option_detail {

inline const Node& untagged(const Node& node) {
  const Node* n = &node;
  while (n->kind() == Node::Kind::Tagged) n = &n->tagged_value();
  return *n;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace option_detail

template <class T>
struct OptionShape {
  static_assert(!std::is_arithmetic_v<T>, "this integer or float type has no weak reader: name the field's reader");
  static Decoded<T> read(const Node& n, const DecodeContext& c) { return Decode<T>::read(n, c); }
};
template <>
struct OptionShape<std::string> {
  static Decoded<std::string> read(const Node& n, const DecodeContext& c) { return weak::decode_text(n, c); }
};
template <>
struct OptionShape<bool> {
  static Decoded<bool> read(const Node& n, const DecodeContext& c) { return weak::decode_bool(n, c); }
};
template <>
struct OptionShape<std::uint16_t> {
  static Decoded<std::uint16_t> read(const Node& n, const DecodeContext& c) { return weak::decode_u16(n, c); }
};
template <>
struct OptionShape<std::uint64_t> {
  static Decoded<std::uint64_t> read(const Node& n, const DecodeContext& c) { return weak::decode_u64(n, c); }
};
template <>
struct OptionShape<std::int32_t> {
  static Decoded<std::int32_t> read(const Node& n, const DecodeContext& c) { return weak::decode_i32(n, c); }
};
template <>
struct OptionShape<std::int64_t> {
  static Decoded<std::int64_t> read(const Node& n, const DecodeContext& c) { return weak::decode_i64(n, c); }
};
template <>
struct OptionShape<std::vector<std::string>> {
  static Decoded<std::vector<std::string>> read(const Node& n, const DecodeContext& c) {
    return weak::decode_string_list(n, c);
  }
};
template <>
struct OptionShape<std::optional<std::vector<std::string>>> {
  static Decoded<std::optional<std::vector<std::string>>> read(const Node& n, const DecodeContext& c) {
    return weak::decode_opt_string_list(n, c);
  }
};
template <class B>
struct OptionShape<std::optional<B>> {
  static Decoded<std::optional<B>> read(const Node& n, const DecodeContext& c) {
    return optional_of(&OptionShape<B>::read)(n, c);
  }
};

template <class T>
struct StrictShape {
  static Decoded<T> read(const Node& n, const DecodeContext& c) {
    const Node& v = option_detail::untagged(n);
    if constexpr (std::is_same_v<T, bool>) {
      return read_bool(v, c);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_string_value(v, c);
    } else if constexpr (std::is_integral_v<T>) {
      return read_integer<T>(v, c);
    } else if constexpr (option_detail::IsOptional<T>::value) {
      if (n.is_null()) return T();
      return transform_decoded(StrictShape<typename T::value_type>::read(n, c), [](auto x) { return T(std::move(x)); });
    } else if constexpr (option_detail::IsVector<T>::value) {
      return list_of(&StrictShape<typename T::value_type>::read)(v, c);
    } else {
      static_assert(option_detail::IsVector<T>::value, "no strict reading of this type: name the field's reader");
    }
  }
};

}  // namespace vexa::config
