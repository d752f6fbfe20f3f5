/*
 * Reads the server name a TLS client asks for out of the first bytes of a stream. sniff_tls checks
 * the 5-byte record header, reports NeedMore until the whole record has arrived, and passes the
 * record body to parse_client_hello_sni. That function steps over the variable-length fields to
 * the extensions and gives a server_name body to read_server_name. Lengths come from the peer, so
 * they are compared with the bytes left before the position moves past them.
 */
#include "sniffer/tls.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "base/wire.hpp"

namespace vexa::sniffer {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameEntry = 0;

std::uint16_t be16(ConstByteSpan b, std::size_t at) { return base::wire::load_be16(b.subspan(at)); }

// The host_name entries of one server_name extension body; NoServerName
// stands for "no host_name here, look at the next extension".
SniffResult read_server_name(ConstByteSpan ext) {
  if (ext.size() < 2) return sniff_fail(SniffErrorKind::Malformed);
  // The list length must cover the rest of the body exactly: for an 11-byte name the body is 16
  // bytes and the list announces 14 (1 type, 2 length, 11 name).
  if (be16(ext, 0) != ext.size() - 2) return sniff_fail(SniffErrorKind::Malformed);
  for (ConstByteSpan list = ext.subspan(2); !list.empty();) {
    if (list.size() < 3) return sniff_fail(SniffErrorKind::Malformed);
    const std::uint8_t type = list[0];
    const std::size_t len = be16(list, 1);
    list = list.subspan(3);
    if (len > list.size()) return sniff_fail(SniffErrorKind::Malformed);
    if (type == kHostNameEntry) {
      const ConstByteSpan raw = list.first(len);
      const bool ascii = std::ranges::all_of(raw, [](std::uint8_t b) { return b < 0x80; });
      std::string name = ascii ? std::string(raw.begin(), raw.end()) : base::utf8_lossy(raw);
      // A trailing dot is refused, while an empty name passes this test and is returned as a
      // result.
      if (!name.empty() && name.back() == '.') return sniff_fail(SniffErrorKind::Malformed);
      // A name sent in mixed case would match no configured domain.
      lower_ascii(name);
      return name;
    }
    list = list.subspan(len);
  }
  return sniff_fail(SniffErrorKind::NoServerName);
}

}  // namespace

SniffResult parse_client_hello_sni(ConstByteSpan m) {
  // Handshake header (4), version (2), random (32), then the session id.
  constexpr std::size_t kSessionIdAt = 38;
  const std::size_t n = m.size();
  // The minimum is the 38 fixed bytes plus the length fields of an empty session id (1), the
  // cipher list (2) and the compression list (1).
  if (n < 42) return sniff_fail(SniffErrorKind::NoClue);
  const std::size_t session_id = m[kSessionIdAt];
  if (session_id > 32) return sniff_fail(SniffErrorKind::NoClue);
  std::size_t p = kSessionIdAt + 1 + session_id;
  // n < p is tested first because the unsigned n - p would wrap to a huge value.
  if (n < p || n - p < 2) return sniff_fail(SniffErrorKind::NoClue);

  const std::size_t ciphers = be16(m, p);
  if (ciphers % 2 != 0) return sniff_fail(SniffErrorKind::Malformed);
  if (n - p < ciphers + 2) return sniff_fail(SniffErrorKind::Malformed);
  // With nothing after the cipher list, the read of m[p] below would be out of range.
  if (n - p == ciphers + 2) return sniff_fail(SniffErrorKind::NoClue);
  p += ciphers + 2;

  const std::size_t compression = m[p];
  if (compression >= n - p) return sniff_fail(SniffErrorKind::NoClue);
  if (n - p == compression + 1) return sniff_fail(SniffErrorKind::Malformed);
  p += compression + 1;

  if (n - p < 2) return sniff_fail(SniffErrorKind::Malformed);
  const std::size_t extensions = be16(m, p);
  p += 2;
  if (extensions != n - p) return sniff_fail(SniffErrorKind::Malformed);
  if (extensions == 0) return sniff_fail(SniffErrorKind::NoServerName);

  for (ConstByteSpan rest = m.subspan(p);;) {
    if (rest.empty()) return sniff_fail(SniffErrorKind::NoServerName);
    if (rest.size() < 4) return sniff_fail(SniffErrorKind::Malformed);
    const std::uint16_t type = be16(rest, 0);
    const std::size_t len = be16(rest, 2);
    rest = rest.subspan(4);
    if (len > rest.size()) return sniff_fail(SniffErrorKind::Malformed);
    if (type == kServerNameExtension) {
      auto name = read_server_name(rest.first(len));
      // Only NoServerName lets the scan go on; a name or a malformed body ends it.
      if (name || name.error().kind != SniffErrorKind::NoServerName) return name;
    }
    rest = rest.subspan(len);
  }
}

SniffResult sniff_tls(ConstByteSpan data) {
  constexpr std::size_t kRecordHeader = 5;
  if (data.size() < kRecordHeader) return sniff_fail(SniffErrorKind::NoClue);
  if (data[0] != kHandshakeRecord || data[1] != 3) return sniff_fail(SniffErrorKind::NoServerName);
  const std::size_t length = be16(data, 3);
  // The size asked for counts from the start of data: a record length of 512 gives 517.
  if (data.size() < kRecordHeader + length) return std::unexpected(SniffError::need_more(kRecordHeader + length));
  return parse_client_hello_sni(data.subspan(kRecordHeader, length));
}

}  // namespace vexa::sniffer
