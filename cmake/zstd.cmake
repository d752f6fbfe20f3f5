# Zstandard from Debian's libzstd-dev, as the imported target vexa::zstd.
# Found through the find root, so cross builds pick the target's copy; the
# one place that names the library.
if(NOT TARGET vexa::zstd)
  find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
  find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
  add_library(vexa::zstd UNKNOWN IMPORTED)
  set_target_properties(vexa::zstd PROPERTIES
    IMPORTED_LOCATION ${ZSTD_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZSTD_INCLUDE_DIR})
endif()
