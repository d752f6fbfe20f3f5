// The record of a `type: sudoku` entry. Its HTTP mask may be written twice:
// as the flat `http-mask*` keys and as the `httpmask` block, which wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::sudoku {

struct SudokuHttpMaskOptions {
  bool disable = false;
  std::string mode = {};
  std::string multiplex = {};
  bool tls = false;
  std::string host = {};
  std::string path_root = {};

  bool operator==(const SudokuHttpMaskOptions&) const = default;
};

struct SudokuOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string key = {};
  std::string aead_method = {};
  // YAML integers only; their bounds are the constructor's.
  std::optional<std::int32_t> padding_min = {};
  std::optional<std::int32_t> padding_max = {};
  std::string table_type = {};
  std::optional<bool> enable_pure_downlink = {};  // YAML booleans only
  std::optional<bool> http_mask = {};             // the flat switch, not the block
  std::string http_mask_mode = {};
  bool http_mask_tls = false;
  std::string http_mask_host = {};
  std::string http_mask_multiplex = {};  // a mode name, not a switch
  std::string path_root = {};
  std::string custom_table = {};
  std::vector<std::string> custom_tables = {};
  std::optional<SudokuHttpMaskOptions> httpmask = {};
  options::BasicOption basic = {};

  bool operator==(const SudokuOption&) const = default;
};

}  // namespace vexa::outbound::sudoku

template <>
struct vexa::config::Decode<vexa::outbound::sudoku::SudokuHttpMaskOptions> {
  static Decoded<vexa::outbound::sudoku::SudokuHttpMaskOptions> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::sudoku::SudokuOption> {
  static Decoded<vexa::outbound::sudoku::SudokuOption> read(const Node& n, const DecodeContext& c);
};
