// Rule-set content to a finished strategy: YAML (a `payload` or `rules`
// list, one entry per line), plain text (one entry per line), or MRS (the
// stored set itself, zstd-compressed).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rules/strategy.hpp"

namespace vexa::rules {

enum class RuleFormat : std::uint8_t { Yaml = 0, Text = 1, Mrs = 2 };

// Decompressed MRS content is capped: a small file cannot expand into more
// memory than a router has.
inline constexpr std::uint64_t kMrsMaxDecompressed = 96ull << 20;

// Errors: "file must have a `payload` field" (YAML without its list and
// without a final line end), or the MRS reader's texts.
std::expected<std::unique_ptr<RuleStrategy>, std::string> parse_rule_set_payload(std::span<const std::uint8_t> content,
                                                                                 RuleBehavior behavior,
                                                                                 RuleFormat format, RefusalLog& log);

// A YAML rule set is read one entry line at a time, each as a two-line
// document with the line that opened the list. two_line_yaml_entry does
// that through the YAML loader; plain_yaml_entry answers at once for the
// common "- name" line whose plain scalar can only be that text (a view
// into `line`), and is none for every other line (the loader decides those).
std::optional<std::string> two_line_yaml_entry(std::string_view header, std::string_view line);
std::optional<std::string_view> plain_yaml_entry(std::string_view header, std::string_view line);

// The MRS reader: "invalid format" for classical sets before any byte is
// read, "mrs zstd decode: {}" when the stream cannot start, then the body's
// texts.
std::expected<std::unique_ptr<RuleStrategy>, std::string> read_mrs(std::span<const std::uint8_t> content,
                                                                   RuleBehavior behavior);

}  // namespace vexa::rules
