#!/bin/bash
# Cross-builds the C and C++ libraries the daemon links, static, for the
# 32-bit big-endian MIPS target, from Debian 12's own source packages.
#
# Prints the install prefixes, one CMake list (";"-separated), on stdout; all
# progress goes to stderr. Each package lands in its own prefix under
# ~/.cache/vexa/mips/ named after the package, its Debian version and the
# cross toolchain, so every clone on this machine reuses what an earlier run
# built, and a change of version, toolchain or build recipe builds anew.
#
# A prefix is built in a temporary folder and renamed into place only once
# every step has succeeded, with a stamp file inside: a prefix without its
# stamp is never used. Sources come only from Debian's archive, verified by
# apt against the archive keyring; nothing else is downloaded.
#
# Environment: JOBS (parallel jobs, default 4), VEXA_CACHE (default
# ~/.cache/vexa), MIPS_DEPS_REFRESH=1 to refresh the source index,
# MIPS_DEPS_ONLY to build some of the packages alone (a space-separated
# subset of PACKAGES; only their prefixes are printed).
set -euo pipefail
shopt -s inherit_errexit

# The libraries the target links. One list: adding or dropping a library is
# a change of this line plus its build_<name> recipe below.
PACKAGES="openssl libfyaml pcre2 libzstd nghttp2 libpsl libsodium brotli"

TRIPLE=mips-linux-gnu
JOBS=${JOBS:-4}
CACHE=${VEXA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexa}
APT_DIR=$CACHE/apt
SRC_DIR=$CACHE/src
PREFIX_DIR=$CACHE/mips
LOG_DIR=$CACHE/mips/logs
# Size over speed: the daemon's bulk paths are the kernel's and OpenSSL's
# assembly (AES, SHA, Poly1305, bignum), which the flags do not touch.
# Sections per function let the daemon's link drop what it does not use; the
# 64-bit time_t and file offsets match the tree's own objects, so no structure
# changes size between the daemon and a library. Static archives for a static,
# fixed-address daemon: no position-independent code (on MIPS every call and
# global would go through the GOT); the configure checks link the same way,
# since a position-independent link refuses such objects.
COMMON_FLAGS="-Os -fno-pie -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
LINK_FLAGS="-no-pie"

say() { echo "mips-deps: $*" >&2; }

# run <package> <step> <command...>: runs one build step with its output in a
# log; a failure names the package and the step, shows the end of the log and
# stops the whole run.
run() {
  local pkg=$1 step=$2
  shift 2
  local log=$LOG_DIR/$pkg-$step.log
  if ! "$@" >"$log" 2>&1; then
    say "$pkg: step '$step' failed; last lines of $log:"
    tail -n 25 "$log" >&2
    exit 1
  fi
}

apt_cache() {
  apt-cache \
    -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$APT_DIR/sources" \
    -o Dir::State::Lists="$APT_DIR/lists" \
    -o Dir::Cache="$APT_DIR/cache" \
    "$@"
}

apt_src() {
  apt-get -q \
    -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$APT_DIR/sources" \
    -o Dir::State::Lists="$APT_DIR/lists" \
    -o Dir::Cache="$APT_DIR/cache" \
    -o APT::Sandbox::User=root \
    "$@"
}

# The private source index: Debian's archive as the system's lists name it,
# deb-src only, kept apart from the system's apt state.
refresh_index() {
  mkdir -p "$APT_DIR/sources" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  cat >"$APT_DIR/sources/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  say "refreshing the Debian source index"
  run index update apt_src update
  date +%s >"$APT_DIR/updated"
}

# The source versions of a package in the private index, newest first by
# Debian's version order.
source_versions() {
  local sorted=() v i
  for v in $(apt_cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u); do
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  [ ${#sorted[@]} = 0 ] || printf '%s\n' "${sorted[@]}"
}

toolchain_id() {
  {
    $TRIPLE-gcc -dumpfullversion
    dpkg-query -W -f='${Version}\n' "gcc-12-$TRIPLE" libc6-dev-mips-cross "binutils-$TRIPLE" 2>/dev/null || true
  } | sha256sum | cut -c1-8
}

# fetch <package> <version>: unpacks the patched source tree into
# $SRC_DIR/<package>_<version>/tree, downloaded once. Returns 2 when the
# archive does not serve that version (mirrors drop superseded files), which
# is remembered until the index is refreshed.
fetch() {
  local pkg=$1 ver=$2
  local dir=$SRC_DIR/${pkg}_${ver//:/_}
  [ -f "$dir/.complete" ] && return 0
  [ "$dir.unavailable" -nt "$APT_DIR/updated" ] && return 2
  say "$pkg $ver: downloading the Debian source package"
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp/dl"
  if ! (cd "$dir.tmp/dl" && apt_src source --download-only "$pkg=$ver") >"$LOG_DIR/$pkg-download.log" 2>&1; then
    say "$pkg $ver: not served by the archive (see $LOG_DIR/$pkg-download.log)"
    rm -rf "$dir.tmp"
    touch "$dir.unavailable"
    return 2
  fi
  run "$pkg" unpack dpkg-source --no-check -x "$dir.tmp"/dl/*.dsc "$dir.tmp/tree"
  touch "$dir.tmp/.complete"
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
}

# build <package> <version> <prefix>: builds into a work folder and renames
# the staged prefix into place, stamped, only after every step succeeded.
build() {
  local pkg=$1 ver=$2 prefix=$3
  local work=$PREFIX_DIR/.work-${prefix##*/}
  say "$pkg $ver: building for $TRIPLE into $prefix"
  rm -rf "$prefix" "$prefix.tmp" "$work"
  mkdir -p "$work"
  (build_"$pkg" "$SRC_DIR/${pkg}_${ver//:/_}/tree" "$work" "$prefix")
  [ -d "$work/stage$prefix" ] || { say "$pkg: step 'install' left nothing in $work/stage"; exit 1; }
  mv "$work/stage$prefix" "$prefix.tmp"
  echo "$pkg $ver $TRIPLE" >"$prefix.tmp/.complete"
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  say "$pkg $ver: done"
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mips \
    -DCMAKE_C_COMPILER=$TRIPLE-gcc -DCMAKE_CXX_COMPILER=$TRIPLE-g++ \
    -DCMAKE_FIND_ROOT_PATH=/usr/$TRIPLE \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_C_FLAGS_RELEASE="$COMMON_FLAGS -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="$COMMON_FLAGS -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="$LINK_FLAGS" -DBUILD_SHARED_LIBS=OFF "$@"
}

# build_<package> <source tree> <work folder> <prefix>: builds for the final
# prefix (pkg-config files and CMake packages name it) and installs under
# <work folder>/stage, which the caller moves into place.
# Only what the daemon and its tests call: TLS 1.2 and 1.3 clients and
# servers (X.509 verification, RSA, ECDSA, EdDSA, X25519/X448, AES, ChaCha20-
# Poly1305, SHA-1/2/3, HMAC, HKDF). Every other algorithm, protocol and
# module is left out, so the default provider's tables do not drag it into
# the binary: legacy ciphers and digests, DH and DSA, binary curves, the SM
# and GOST families, DTLS, SSL 3 and TLS 1.0/1.1, SRP, PSK, CMS, CMP, OCSP,
# certificate transparency, time stamps, engines and the legacy provider.
OPENSSL_LEFT_OUT="no-afalgeng no-aria no-async no-bf no-blake2 no-camellia no-cast no-cmac no-cmp no-cms
  no-comp no-ct no-des no-dgram no-dsa no-dtls no-ec2m no-engine no-filenames no-gost no-idea
  no-legacy no-md4 no-mdc2 no-nextprotoneg no-ocb no-ocsp no-psk no-rc2 no-rc4 no-rfc3779 no-rmd160
  no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl3 no-tls1 no-tls1_1 no-ts
  no-ui-console no-whirlpool"

build_openssl() {
  local src=$1 work=$2 prefix=$3
  cp -a "$src" "$work/openssl"
  cd "$work/openssl"
  # shellcheck disable=SC2086 # one word per option
  run openssl configure ./Configure linux-mips32 no-shared no-pic no-dso no-tests $OPENSSL_LEFT_OUT \
    --prefix="$prefix" --openssldir=/usr/lib/ssl --libdir=lib --cross-compile-prefix=$TRIPLE- $COMMON_FLAGS
  run openssl build make -j"$JOBS" build_libs
  run openssl install make install_dev DESTDIR="$work/stage"
}

build_libfyaml() {
  local src=$1 work=$2 prefix=$3
  cp -a "$src" "$work/libfyaml"
  cd "$work/libfyaml"
  if [ ! -x configure ]; then run libfyaml autoreconf autoreconf -fi; fi
  run libfyaml configure ./configure --host=$TRIPLE --prefix="$prefix" --disable-shared --enable-static \
    CFLAGS="$COMMON_FLAGS" LDFLAGS="$LINK_FLAGS"
  # Its configure appends -O2 to CFLAGS; the size flags win only here.
  run libfyaml build make -j"$JOBS" -C src libfyaml.la CFLAGS="$COMMON_FLAGS"
  run libfyaml install make -C src install-libLTLIBRARIES install-includeHEADERS DESTDIR="$work/stage"
  run libfyaml install-pc make install-pkgconfigDATA DESTDIR="$work/stage"
}

# 8-bit code units only, no programs; the JIT is built in (sljit knows
# MIPS32 big-endian), so patterns run compiled on the router too.
build_pcre2() {
  local src=$1 work=$2 prefix=$3
  run pcre2 configure cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_STATIC_LIBS=ON \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
  run pcre2 build cmake --build "$work/build" -j "$JOBS"
  run pcre2 install env DESTDIR="$work/stage" cmake --install "$work/build"
}

# The library only (no programs), with its multithreaded compression as
# Debian's own build has it, and without the decoders of the formats before
# 1.0: the rule-set reader takes only frames with the 1.0 magic number.
build_libzstd() {
  local src=$1 work=$2 prefix=$3
  run libzstd configure cmake_cross -S "$src/build/cmake" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=ON \
    -DZSTD_LEGACY_SUPPORT=OFF
  run libzstd build cmake --build "$work/build" -j "$JOBS"
  run libzstd install env DESTDIR="$work/stage" cmake --install "$work/build"
}

# The encoder and decoder libraries only, for TLS certificate compression.
# Its build makes shared libraries and static ones named *-static beside
# them; the static ones are installed under the plain names the pkg-config
# files give, and the shared ones dropped.
build_brotli() {
  local src=$1 work=$2 prefix=$3
  run brotli configure cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBROTLI_DISABLE_TESTS=ON
  run brotli build cmake --build "$work/build" -j "$JOBS"
  run brotli install env DESTDIR="$work/stage" cmake --install "$work/build"
  local lib=$work/stage$prefix/lib name
  for name in brotlicommon brotlidec brotlienc; do
    run brotli install-static install -m 644 "$work/build/lib$name-static.a" "$lib/lib$name.a"
  done
  rm -f "$lib"/libbrotli*.so* "$lib"/libbrotli*-static.a
}

# The HTTP/2 library only (no programs, no examples), for DNS over HTTPS.
build_nghttp2() {
  local src=$1 work=$2 prefix=$3
  run nghttp2 configure cmake_cross -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
  run nghttp2 build cmake --build "$work/build" -j "$JOBS"
  run nghttp2 install env DESTDIR="$work/stage" cmake --install "$work/build"
}

# The suffix list compiled into libpsl: Debian's publicsuffix package (the
# data libpsl's own Debian build compiles in); its version keys the prefix.
PSL_DATA=/usr/share/publicsuffix/public_suffix_list.dat
inputs_libpsl() { dpkg-query -W -f='${Version}\n' publicsuffix; }

# The library only, static, its suffix list built in (a DAFSA generated at
# build time, so nothing is read on the router), and no IDNA library:
# the built-in list holds every rule in UTF-8 and in punycode alike, so
# lookups need no conversion. Debian's source ships no configure script;
# meson builds it without the autotools.
build_libpsl() {
  local src=$1 work=$2 prefix=$3 flag args="" link=""
  [ -r "$PSL_DATA" ] || { say "libpsl: $PSL_DATA missing (Debian package publicsuffix)"; exit 1; }
  for flag in $COMMON_FLAGS -DNDEBUG; do args="$args${args:+, }'$flag'"; done
  for flag in $LINK_FLAGS; do link="$link${link:+, }'$flag'"; done
  cat >"$work/cross.ini" <<EOF
[binaries]
c = '$TRIPLE-gcc'
ar = '$TRIPLE-ar'
strip = '$TRIPLE-strip'

[host_machine]
system = 'linux'
cpu_family = 'mips'
cpu = 'mips'
endian = 'big'

[built-in options]
c_args = [$args]
c_link_args = [$link]
EOF
  run libpsl configure meson setup "$work/build" "$src" --cross-file "$work/cross.ini" --prefix="$prefix" \
    --libdir=lib --buildtype=plain -Ddefault_library=static -Db_staticpic=false -Dbuiltin=true -Druntime=no -Ddocs=false \
    -Dpsl_file="$PSL_DATA"
  run libpsl build ninja -C "$work/build" -j "$JOBS" src/libpsl.a
  # By hand: meson's install would build the tools and tests too.
  local stage=$work/stage$prefix
  run libpsl install install -D -m 644 "$work/build/src/libpsl.a" "$stage/lib/libpsl.a"
  run libpsl install-header install -D -m 644 "$work/build/include/libpsl.h" "$stage/include/libpsl.h"
  run libpsl install-pc install -D -m 644 "$work/build/meson-private/libpsl.pc" "$stage/lib/pkgconfig/libpsl.pc"
}

# The library only (no tests, no documentation), for XChaCha20-Poly1305 and
# HChaCha20: portable C on this target, without the stack protector and
# position-independent code its configure would add.
build_libsodium() {
  local src=$1 work=$2 prefix=$3
  cp -a "$src" "$work/libsodium"
  cd "$work/libsodium"
  if [ ! -x configure ]; then run libsodium autoreconf autoreconf -fi; fi
  run libsodium configure ./configure --host=$TRIPLE --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static --without-pic --disable-pie --disable-ssp \
    CFLAGS="$COMMON_FLAGS" LDFLAGS="$LINK_FLAGS"
  run libsodium build make -j"$JOBS" -C src/libsodium libsodium.la
  run libsodium install make -C src/libsodium install-libLTLIBRARIES DESTDIR="$work/stage"
  run libsodium install-headers make -C src/libsodium/include install DESTDIR="$work/stage"
  run libsodium install-pc make install-pkgconfigDATA DESTDIR="$work/stage"
}

# prefix_of <package> <version>: the prefix's path, keyed by the version,
# the cross toolchain and the package's build recipe.
prefix_of() {
  local recipe
  recipe=$({
    declare -f "build_$1" run cmake_cross
    echo "$COMMON_FLAGS $LINK_FLAGS"
    [ "$1" != openssl ] || echo "$OPENSSL_LEFT_OUT"
    if declare -F "inputs_$1" >/dev/null; then "inputs_$1"; fi
  } | sha256sum | cut -c1-8)
  echo "$PREFIX_DIR/$1-${2//:/_}-$TRIPLE-$TOOLCHAIN-$recipe"
}

# resolve <package>: the prefix of the newest version the archive serves,
# built if no earlier run did. Returns 3 when the archive serves none of the
# versions the index names; a failing build step stops the run.
resolve() {
  local pkg=$1 ver prefix rc
  for ver in $(source_versions "$pkg"); do
    prefix=$(prefix_of "$pkg" "$ver")
    if [ -f "$prefix/.complete" ]; then echo "$prefix"; return 0; fi
    rc=0
    fetch "$pkg" "$ver" || rc=$?
    if [ $rc = 0 ]; then
      build "$pkg" "$ver" "$prefix" >&2
      echo "$prefix"
      return 0
    fi
  done
  return 3
}

main() {
  mkdir -p "$PREFIX_DIR" "$LOG_DIR" "$SRC_DIR"
  exec 9>"$PREFIX_DIR/.lock"
  flock 9 # one builder per machine; a second run waits and then reuses

  TOOLCHAIN=$(toolchain_id)
  if [ "${MIPS_DEPS_REFRESH:-0}" = 1 ] || [ ! -f "$APT_DIR/updated" ]; then refresh_index; fi

  local prefixes="" pkg prefix rc
  local only=${MIPS_DEPS_ONLY:-$PACKAGES}
  for pkg in $only; do
    case " $PACKAGES " in *" $pkg "*) ;; *) say "$pkg: not a package of this script"; exit 1 ;; esac
  done
  for pkg in $only; do
    # Not in an || list: that would switch errexit off inside the build.
    set +e
    prefix=$(set -e; resolve "$pkg")
    rc=$?
    set -e
    if [ $rc = 3 ]; then
      # The index may name versions the archive has dropped since.
      refresh_index
      set +e
      prefix=$(set -e; resolve "$pkg")
      rc=$?
      set -e
    fi
    if [ $rc = 3 ]; then say "$pkg: step 'download' failed: the archive serves no version the index names"; fi
    [ $rc = 0 ] || exit 1
    prefixes="${prefixes:+$prefixes;}$prefix"
  done
  echo "$prefixes"
}

main "$@"
