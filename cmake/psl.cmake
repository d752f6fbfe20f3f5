# libpsl from Debian's libpsl-dev, as the imported target vexa::libpsl; the
# one place that names the library. Its suffix list is compiled into the
# library, so nothing is read at run time.
vexa_import_library(libpsl libpsl.h psl)
# Debian's host build resolves IDNA labels through libidn2, which a static
# link must name with its own dependency; the target's copy is built without
# it.
if(NOT CMAKE_CROSSCOMPILING)
  set_property(TARGET vexa::libpsl APPEND PROPERTY INTERFACE_LINK_LIBRARIES idn2 unistring)
endif()
