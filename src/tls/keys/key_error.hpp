// What key exchange and derivation refuse.
#pragma once

#include <cstdint>

namespace vexa::tls::keys {

enum class KeyError : std::uint8_t {
  FailedToGetRandomBytes,
  InvalidKeyShare,  // the peer misbehaved: its share is no key of the group
  ExportingTooMuch,
  ExporterLabelTooLong,  // over the 249 bytes a label may have behind "tls13 "
};

}  // namespace vexa::tls::keys
