# 32-bit big-endian MIPS, static, run under qemu-mips-static.
#
# VEXA_MIPS_DEPS: the prefixes scripts/mips-deps.sh prints, the libraries
# the daemon links cross-built static from Debian's sources. They are search
# roots next to the cross C library, so find_package and pkg-config see them
# and nothing of the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu ${VEXA_MIPS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The daemon links static and not position-independent, so its code need not
# be either: position-independent MIPS code reaches every function and
# global through the GOT, a sixth more instructions for nothing.
set(CMAKE_C_FLAGS_INIT "-fno-pie")
set(CMAKE_CXX_FLAGS_INIT "-fno-pie")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# try_compile projects read this file again; without the prefixes passed on
# they would search no dependency and, worse, reset pkg-config's folders for
# the whole configure run (the environment is the process's, not the
# project's).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_MIPS_DEPS)
if(VEXA_MIPS_DEPS)
  set(pkg_config_dirs)
  foreach(prefix IN LISTS VEXA_MIPS_DEPS)
    list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
  endforeach()
  string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
