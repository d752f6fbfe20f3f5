/*
 * Decides whether a key's value may name a local file, which an entry from a downloaded provider
 * may not.
 */
#include "outbound/options/build_context.hpp"

namespace vexa::outbound::options {

base::Result<void> BuildContext::refuse_downloaded_path(std::string_view key, std::string_view value,
                                                        KeyMaterial kind) const {
  // Entries from elsewhere may name files, and an empty value names none, so both pass before the
  // material is looked at.
  if (!downloaded || value.empty()) return {};
  const std::string_view inline_mark = kind == KeyMaterial::Pem ? "-----BEGIN" : "PRIVATE KEY";
  if (value.find(inline_mark) != std::string_view::npos) return {};
  return base::fail(
      base::BaseError::message(std::string(key) + ": file paths are not accepted from a downloaded provider"));
}

}  // namespace vexa::outbound::options
