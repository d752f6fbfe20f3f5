// The packets scapy built for the IP codec's tests (tests/data/ip, made by
// tests/oracles/make_ip_packets.py): each line a name and one or more hex
// packets.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "build_paths.hpp"
#include "support/hex.hpp"

namespace vexa::proto::ip::test {

using base::Bytes;

// name -> the packets of its line, in file order of names.
using PacketFile = std::vector<std::pair<std::string, std::vector<Bytes>>>;

inline PacketFile ip_data(const std::string& file) {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/ip/" + file);
  if (!in) throw std::runtime_error("missing test data " + file);
  PacketFile out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    std::vector<Bytes> packets;
    for (std::string hex; words >> hex;) packets.push_back(testing::hex(hex));
    out.emplace_back(name, std::move(packets));
  }
  return out;
}

inline Bytes ip_packet(const std::string& file, const std::string& name, std::size_t index = 0) {
  for (const auto& [n, packets] : ip_data(file)) {
    if (n == name) return packets.at(index);
  }
  throw std::runtime_error("no packet " + name + " in " + file);
}

}  // namespace vexa::proto::ip::test
