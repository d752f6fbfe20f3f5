# The build's check of PELZAN_VEXA_SALT: which byte strings are UTF-8, and
# that one which is not stops the configuration. Run as
#   cmake -DVEXA_SOURCE_DIR=<source> [-DREFUSE_HEX=<hex>] -P vexa_salt_check.cmake
include(${VEXA_SOURCE_DIR}/cmake/vexa_salt.cmake)

if(DEFINED REFUSE_HEX)
  # Stops with the build's message, before anything is written.
  vexa_salt_source(${CMAKE_CURRENT_BINARY_DIR}/never_written.cpp "${REFUSE_HEX}")
  return()
endif()

# hex (or "empty"), then whether it is UTF-8.
set(cases
    empty TRUE
    61 TRUE
    c3a9 TRUE
    e282ac TRUE
    efbfbd TRUE
    f09f9880 TRUE
    f48fbfbf TRUE
    7f TRUE
    80 FALSE           # a continuation byte alone
    c3 FALSE           # cut short
    e282 FALSE
    c328 FALSE         # a continuation byte missing
    c0af FALSE         # overlong
    c1bf FALSE
    e080af FALSE
    f08f8080 FALSE
    eda080 FALSE       # a surrogate
    f4908080 FALSE     # past U+10FFFF
    f5808080 FALSE
    ff FALSE
    616 FALSE          # not whole bytes
)
while(cases)
  list(POP_FRONT cases hex want)
  if(hex STREQUAL "empty")
    set(hex "")
  endif()
  vexa_hex_is_utf8("${hex}" got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${hex}': ${got}, want ${want}")
  endif()
endwhile()
