# Zstandard from Debian's libzstd-dev, as the imported target vexa::zstd;
# the one place that names the library.
vexa_import_library(zstd zstd.h zstd)
