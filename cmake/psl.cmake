# libpsl from Debian's libpsl-dev, as the imported target vexa::libpsl; the
# one place that names the library. Its suffix list is compiled into the
# library, so nothing is read at run time.
vexa_import_library(libpsl libpsl.h psl)
