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
#include "support/tls_data.hpp"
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

// The sections of the RFC 8448 transcripts, each entry by name.
using Section = testing::TlsDataFields;

inline std::map<std::string, Section> rfc8448_sections() {
  return testing::tls_data_sections("rfc8448/transcripts.vec");
}

}  // namespace vexa::tls::codec::testdata
