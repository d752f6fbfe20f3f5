# libsodium as the imported target vexa::libsodium, found by pkg-config (in
# cross builds the target's copy, through the toolchain's pkg-config folders).
if(NOT TARGET vexa::libsodium)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  add_library(vexa::libsodium ALIAS PkgConfig::LIBSODIUM)
  vexa_link_by_name(PkgConfig::LIBSODIUM)
endif()
