// Whether the library runs its FIPS-approved algorithms only. Asked once
// per process: the answer cannot change after the library has started.
#pragma once

namespace vexa::crypto {

bool fips_mode();

}  // namespace vexa::crypto
