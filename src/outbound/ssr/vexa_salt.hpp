// The salt this build decrypts `type: vexa` servers with: the build
// setting PELZAN_VEXA_SALT, empty when the build sets none (no salt is
// built in). Checked to be UTF-8 when the build is configured.
#pragma once

#include <string_view>

namespace vexa::outbound::ssr {

std::string_view vexa_build_salt();

}  // namespace vexa::outbound::ssr
