# PCRE2 (8-bit code units) from Debian's libpcre2-dev, as the imported target
# vexa::pcre2. Found through the find root, so cross builds pick the target's
# copy; the one place that names the library.
if(NOT TARGET vexa::pcre2)
  find_path(PCRE2_INCLUDE_DIR pcre2.h REQUIRED)
  find_library(PCRE2_LIBRARY NAMES pcre2-8 REQUIRED)
  add_library(vexa::pcre2 INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::pcre2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PCRE2_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS PCRE2_CODE_UNIT_WIDTH=8)
  vexa_link_by_name(vexa::pcre2 ${PCRE2_LIBRARY})
endif()
