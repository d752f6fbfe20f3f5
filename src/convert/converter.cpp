#include "convert/converter.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "convert/schemes.hpp"
#include "convert/util.hpp"

namespace vexa::convert {
namespace {

// A subscription is usually base64 of the link list; a plain list fails
// both decodings at its first ':' and is taken as it is.
std::string subscription_text(std::string_view content) {
  auto decoded = base64_decode_first(content, {base::Base64Mode::StandardNoPad, base::Base64Mode::Standard});
  if (decoded && base::is_utf8(*decoded)) return std::move(*decoded);
  return base::utf8_lossy(decoded ? std::string_view(*decoded) : content);
}

void subscription_line(std::string_view line, SchemeLookup lookup, NameCounter& names, std::vector<ProxyMapping>& out) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  const std::size_t sep = line.find("://");
  if (sep == std::string_view::npos || sep == 0) return;
  const std::string scheme = base::ascii_lower(line.substr(0, sep));
  const SchemeFn convert = lookup(scheme);
  if (convert == nullptr) return;
  SchemeContext context{scheme, names, out};
  convert(line, context);
}

}  // namespace

std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(std::string_view content) {
  return convert_subscription(content, find_scheme);
}

std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(std::string_view content,
                                                                           SchemeLookup lookup) {
  std::vector<ProxyMapping> out;
  auto count = convert_subscription_each(
      content,
      [&out](ProxyMapping& mapping) {
        out.push_back(std::move(mapping));
        return true;
      },
      lookup);
  if (!count) return std::unexpected(std::move(count.error()));
  return out;
}

std::expected<std::size_t, std::string> convert_subscription_each(std::string_view content, const MappingSink& sink,
                                                                  SchemeLookup lookup) {
  const std::string text = subscription_text(content);
  NameCounter names;
  std::vector<ProxyMapping> link;
  std::size_t count = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    subscription_line(rest.substr(0, lf), lookup, names, link);
    for (ProxyMapping& mapping : link) {
      ++count;
      if (!sink(mapping)) return count;
    }
    link.clear();
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (count == 0) return std::unexpected(std::string(kFormatInvalid));
  return count;
}

std::expected<std::vector<ProxyMapping>, std::string> convert_subscription(base::ConstByteSpan content) {
  return convert_subscription(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string non_utf8_bytes_error(std::size_t length) {
  return "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=" +
         std::to_string(length) + ")";
}

const ConvBytes* find_non_utf8(const ConvObject& object) {
  for (const auto& [key, member] : object) {
    if (const ConvBytes* bad = find_non_utf8(member)) return bad;
  }
  return nullptr;
}

const ConvBytes* find_non_utf8(const ConvValue& value) {
  if (const auto* bytes = value.get_if<ConvBytes>()) return base::is_utf8(bytes->bytes) ? nullptr : bytes;
  if (const auto* items = value.get_if<ConvArray>()) {
    for (const ConvValue& item : *items) {
      if (const ConvBytes* bad = find_non_utf8(item)) return bad;
    }
    return nullptr;
  }
  if (const auto* members = value.get_if<ConvObject>()) return find_non_utf8(*members);
  return nullptr;
}

}  // namespace vexa::convert
