// Whole entries written in YAML, read as the dispatch reads them: keys
// normalised, then the type's record; and a record's settings or refusal.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "block_cases.hpp"
#include "config/option_record.hpp"

namespace vexa::outbound::options::block_test {

template <class R>
config::Decoded<R> read_entry(std::string_view text) {
  return config::decode_option<R>(yaml(text));
}

// The record of an entry that must read; a default one (and a failed test)
// when it does not.
template <class R>
R entry_record(std::string_view text) {
  auto record = read_entry<R>(text);
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().reason();
  return record ? std::move(*record) : R{};
}

// The reason an entry's read fails with, empty when it reads.
template <class R>
std::string entry_error(std::string_view text) {
  auto record = read_entry<R>(text);
  return record ? std::string() : record.error().reason();
}

// One entry and the reason its read fails with.
struct EntryError {
  std::string entry;
  std::string error;
};
template <class R>
void expect_entry_errors(std::span<const EntryError> cases) {
  for (const auto& c : cases) EXPECT_EQ(entry_error<R>(c.entry), c.error) << c.entry;
}

// A flow mapping of `keys` ("a: 1, b: 2") and of each default whose key
// `keys` does not write (a YAML mapping may not repeat a key).
inline std::string entry_with(std::initializer_list<std::pair<std::string_view, std::string_view>> defaults,
                              std::string_view keys) {
  std::string out = "{" + std::string(keys);
  for (const auto& [key, value] : defaults) {
    const std::string written = std::string(key) + ":";
    if (keys.starts_with(written) || keys.find(", " + written) != std::string_view::npos) continue;
    if (out.size() > 1) out += ", ";
    out += std::string(key) + ": " + std::string(value);
  }
  return out + "}";
}

// The message a constructor's checks fail with, empty when they pass.
template <class Result>
std::string refusal_of(const Result& result) {
  return result ? std::string() : result.error().message();
}

}  // namespace vexa::outbound::options::block_test
