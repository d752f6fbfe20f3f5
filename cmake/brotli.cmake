# libbrotli's encoder and decoder as the imported target vexa::libbrotli,
# found by pkg-config (in cross builds the target's copy, through the
# toolchain's pkg-config folders).
if(NOT TARGET vexa::libbrotli)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBBROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec libbrotlicommon)
  add_library(vexa::libbrotli ALIAS PkgConfig::LIBBROTLI)
  vexa_link_by_name(PkgConfig::LIBBROTLI)
endif()
