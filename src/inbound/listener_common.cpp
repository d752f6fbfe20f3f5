/*
 * Picks the metadata stamps and gate flag of a listener, and reads a stream's local address with a
 * fallback.
 */
#include "inbound/listener_common.hpp"

namespace vexa::inbound {

std::pair<ModifierList, bool> build_metadata_modifiers(const ModifierList& own, std::string default_name,
                                                       const access::AuthenticatorStorePtr& store) {
  if (!own || own->empty()) {
    using F = MetadataModifier::Field;
    return {std::make_shared<const std::vector<MetadataModifier>>(
                std::vector<MetadataModifier>{{F::InboundName, std::move(default_name)}, {F::SpecialRules, ""}}),
            true};
  }
  // Compares store pointers, not contents: a separate store with the same users leaves the flag
  // off.
  return {own, store == access::global_authenticator_store()};
}

base::SocketAddr local_or_unspecified(const io::StreamConn& stream) {
  return stream.local_addr().value_or(base::SocketAddr{});
}

}  // namespace vexa::inbound
