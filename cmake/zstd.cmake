# Zstandard from Debian's libzstd-dev, as the imported target vexa::zstd.
# Found through the find root, so cross builds pick the target's copy; the
# one place that names the library.
if(NOT TARGET vexa::zstd)
  find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
  find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
  add_library(vexa::zstd INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::zstd PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZSTD_INCLUDE_DIR})
  vexa_link_by_name(vexa::zstd ${ZSTD_LIBRARY})
endif()
