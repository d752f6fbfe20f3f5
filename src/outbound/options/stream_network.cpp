/*
 * Maps the text of a `network` option to its carrier through a small constant table.
 */
#include "outbound/options/stream_network.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vexa::outbound::options {

namespace {

using Row = std::pair<std::string_view, StreamNetwork>;
// Two rows lead to Tcp, so the result does not tell an empty text from "tcp".
constexpr std::array<Row, 6> kNetworks = {{
    {"", StreamNetwork::Tcp},
    {"tcp", StreamNetwork::Tcp},
    {"ws", StreamNetwork::Ws},
    {"grpc", StreamNetwork::Grpc},
    {"h2", StreamNetwork::H2},
    {"xhttp", StreamNetwork::Xhttp},
}};

}  // namespace

std::optional<StreamNetwork> find_stream_network(std::string_view text) {
  const auto* row = std::ranges::find(kNetworks, text, &Row::first);
  // Case counts: "WS" ends here, as unknown.
  if (row == kNetworks.end()) return std::nullopt;
  return row->second;
}

}  // namespace vexa::outbound::options
