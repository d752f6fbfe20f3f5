# libargon2 as the imported target vexa::libargon2, found by pkg-config (in
# cross builds the target's copy, through the toolchain's pkg-config folders).
if(NOT TARGET vexa::libargon2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBARGON2 REQUIRED IMPORTED_TARGET GLOBAL libargon2)
  add_library(vexa::libargon2 ALIAS PkgConfig::LIBARGON2)
  vexa_link_by_name(PkgConfig::LIBARGON2)
endif()
