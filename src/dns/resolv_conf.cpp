/*
 * Reads a resolver configuration file whole, checks that it is UTF-8 and only then extracts the
 * nameserver addresses; the parser itself does no I/O.
 */
#include "dns/resolv_conf.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/ip.hpp"
#include "base/text.hpp"

namespace vexa::dns {

std::vector<std::string> parse_resolv_conf_nameservers(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#') || line.starts_with(';')) continue;
    const auto fields = base::split_unicode_space(line);
    // The keyword must be the first field, in exact case; fields after the address are ignored.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (const auto ip = base::IpAddr::parse(fields[1])) out.push_back(ip->to_string());
  }
  return out;
}

std::expected<std::vector<std::string>, base::ErrorPtr> read_resolv_conf_nameservers(std::string_view path) {
  // stdio rather than a file stream: a stream brings the whole locale
  // machinery of the C++ library into the static daemon.
  std::FILE* in = std::fopen(std::string(path).c_str(), "rb");
  if (in == nullptr) {
    // ISO C does not require fopen to set errno, so a zero becomes ENOENT instead of an error
    // built from "success".
    const int code = errno != 0 ? errno : ENOENT;
    return std::unexpected(std::make_shared<base::IoError>(base::IoError::from_errno(code)));
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  // fread returns 0 at the end and on failure alike; only ferror tells them apart, and it must be
  // asked before fclose.
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return std::unexpected(std::make_shared<base::IoError>(base::IoError::from_errno(EIO)));
  if (!base::is_utf8(text)) {
    return std::unexpected(std::make_shared<base::IoError>(
        base::IoError::with_message(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return parse_resolv_conf_nameservers(text);
}

}  // namespace vexa::dns
