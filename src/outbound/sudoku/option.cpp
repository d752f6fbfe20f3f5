/*
 * Reads a `type: sudoku` entry and its nested mask block from configuration nodes into plain
 * records. Each reader holds one table binding a key's text to a struct member, and the table does
 * the reading. The two ways of writing the mask are both kept here as written; merging them and
 * checking ranges is left to the later construction step.
 */
#include "outbound/sudoku/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::sudoku::SudokuHttpMaskOptions;
using outbound::sudoku::SudokuOption;

Decoded<SudokuHttpMaskOptions> Decode<SudokuHttpMaskOptions>::read(const Node& node, const DecodeContext& ctx) {
  // The table is a function-local static: built on the first read, with initialisation that is
  // thread-safe, then shared, so it must hold nothing that belongs to one node.
  static const OptionFields<SudokuHttpMaskOptions> fields = OptionFields<SudokuHttpMaskOptions>("SudokuHttpMaskOptions")
                                                                .field("disable", &SudokuHttpMaskOptions::disable)
                                                                .field("mode", &SudokuHttpMaskOptions::mode)
                                                                .field("multiplex", &SudokuHttpMaskOptions::multiplex)
                                                                .field("tls", &SudokuHttpMaskOptions::tls)
                                                                .field("host", &SudokuHttpMaskOptions::host)
                                                                .field("path-root", &SudokuHttpMaskOptions::path_root);
  return fields.read(node, ctx);
}

Decoded<SudokuOption> Decode<SudokuOption>::read(const Node& node, const DecodeContext& ctx) {
  // `.required()` marks the field named just before it, so order matters when adding keys. The
  // optional members stay empty when their key is absent, which lets the constructor tell a
  // missing `padding-min` from a written 0 and fill its own default.
  static const OptionFields<SudokuOption> fields =
      OptionFields<SudokuOption>("SudokuOption")
          .field("name", &SudokuOption::name)
          .required()
          .field("server", &SudokuOption::server)
          .required()
          .field("port", &SudokuOption::port)
          .required()
          .field("key", &SudokuOption::key)
          .required()
          .field("aead-method", &SudokuOption::aead_method)
          .strict("padding-min", &SudokuOption::padding_min)
          .strict("padding-max", &SudokuOption::padding_max)
          .field("table-type", &SudokuOption::table_type)
          .strict("enable-pure-downlink", &SudokuOption::enable_pure_downlink)
          .strict("http-mask", &SudokuOption::http_mask)
          .field("http-mask-mode", &SudokuOption::http_mask_mode)
          .field("http-mask-tls", &SudokuOption::http_mask_tls)
          .field("http-mask-host", &SudokuOption::http_mask_host)
          .field("http-mask-multiplex", &SudokuOption::http_mask_multiplex)
          .field("path-root", &SudokuOption::path_root)
          .field("custom-table", &SudokuOption::custom_table)
          .field("custom-tables", &SudokuOption::custom_tables)
          .field("httpmask", &SudokuOption::httpmask)
          .leftover(&SudokuOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
