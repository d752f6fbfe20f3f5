# PCRE2 (8-bit code units) from Debian's libpcre2-dev, as the imported target
# vexa::pcre2; the one place that names the library.
if(NOT TARGET vexa::pcre2)
  vexa_import_library(pcre2 pcre2.h pcre2-8)
  set_target_properties(vexa::pcre2 PROPERTIES INTERFACE_COMPILE_DEFINITIONS PCRE2_CODE_UNIT_WIDTH=8)
endif()
