// A `type: sudoku` entry's record checked and turned into the settings its
// outbound is built from: the client's cipher, padding and tables, and the
// HTTP mask in front of it (none, the legacy mask, or an HTTP tunnel).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/sudoku/option.hpp"
#include "proto/sudoku/httpmask.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::sudoku {

// The record checked on its own, its defaults filled and its two ways of
// writing the mask merged into one.
struct SudokuProfile {
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::int64_t padding_min = 10;
  std::int64_t padding_max = 30;
  std::string name = {};
  std::string server = {};
  std::string key = {};
  std::string aead_method = {};
  std::string table_type = {};
  std::string custom_table = {};
  std::vector<std::string> custom_tables = {};
  std::string mask_mode = {};       // as written; its lower-cased trim is a known mode
  std::string mask_path_root = {};  // one path segment without slashes, or empty
  std::string mask_host = {};       // trimmed
  std::string multiplex = {};       // "off", "auto" or "on"
  options::BasicOption basic = {};
  std::uint16_t port = 0;
  bool pure_downlink = true;
  bool mask_disabled = false;
  bool mask_tls = false;
};

base::Result<SudokuProfile> validate_sudoku(SudokuOption option);

// What the client's own handshake takes. The tables come from the key
// through the table facility.
struct SudokuClientSettings {
  std::int64_t padding_min = 0;
  std::int64_t padding_max = 0;
  std::int32_t client_parameter = 23;  // fixed; its meaning is the client's
  std::string key = {};
  std::string aead_method = {};
  // The legacy mask's texts: the server's address, the mode, the path root.
  std::string mask_endpoint = {};
  std::string mask_mode = {};
  std::string mask_path_root = {};
  bool mask_disabled = true;
  bool pure_downlink = true;

  bool operator==(const SudokuClientSettings&) const = default;
};

enum class TunnelMode : std::uint8_t { Stream, Poll, Auto, Ws };

struct SudokuTunnel {
  TunnelMode mode = TunnelMode::Stream;
  std::array<std::uint8_t, 32> auth_key{};
  std::string host = {};  // the Host the requests name; ":80" left out
  std::string path_root = {};
  bool tls = false;
  std::string server_name = {};  // the host part of `host`, when TLS is on

  bool operator==(const SudokuTunnel&) const = default;
};

struct SudokuSettings {
  AdapterBase base = {};  // kind Sudoku, name, "host:port", dial options
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  SudokuClientSettings client = {};
  std::optional<SudokuTunnel> tunnel = {};  // the HTTP tunnel modes only
  bool multiplex = false;                   // only for "on"
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

base::Result<SudokuSettings> prepare_sudoku(SudokuOption option, const options::BuildContext& ctx);

base::Result<OutboundAdapterPtr> build_sudoku(SudokuOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::sudoku
