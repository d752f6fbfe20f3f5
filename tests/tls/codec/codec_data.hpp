// The recorded TLS traffic the codec tests read (tests/data/tls).
#pragma once

#include <build_paths.hpp>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "support/hex.hpp"
#include "tls/codec/writer.hpp"

namespace vexa::tls::codec::testdata {

inline base::Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/tls/" + name, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// An extension block of the given extensions ("type body" pairs, the body
// in hex).
inline base::Bytes block(std::initializer_list<std::pair<std::uint16_t, std::string>> extensions) {
  base::Bytes out;
  LengthPrefixedWriter len(out, 2);
  for (const auto& [type, body] : extensions) {
    base::WireWriter(out).be16(type);
    write_prefixed(out, 2, testing::hex(body));
  }
  len.finish();
  return out;
}

// The payloads of consecutive plaintext records, joined.
inline base::Bytes record_payloads(base::ConstByteSpan records) {
  base::Bytes out;
  std::size_t at = 0;
  while (at + 5 <= records.size()) {
    const std::size_t len = std::size_t{records[at + 3]} << 8 | records[at + 4];
    const auto body = records.subspan(at + 5, std::min(len, records.size() - at - 5));
    out.insert(out.end(), body.begin(), body.end());
    at += 5 + len;
  }
  return out;
}

// A section of the RFC 8448 transcripts: its entries by name.
using Section = std::map<std::string, base::Bytes>;

inline std::map<std::string, Section> rfc8448_sections() {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/tls/rfc8448_transcripts.vec");
  std::map<std::string, Section> out;
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      current = &out[line.substr(1, line.size() - 2)];
    } else if (const auto eq = line.find(" = "); current && eq != std::string::npos) {
      std::string digits = line.substr(eq + 3);  // some entries are in upper case
      for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      (*current)[line.substr(0, eq)] = testing::hex(digits);
    }
  }
  return out;
}

}  // namespace vexa::tls::codec::testdata
