# Boost 1.81 from Debian (libboost1.81-dev). Asio is compiled once, in
# vexa_asio, instead of in every translation unit that includes it; its
# precompiled header is reused by every target that passes ASIO to
# vexa_library / vexa_test.
set(VEXA_BOOST_VERSION 1.81.0)
if(CMAKE_CROSSCOMPILING)
  # No Boost packages exist for the target, but the headers the tree uses do
  # not depend on the architecture: the host's are used through a folder that
  # holds only boost/, so no other host header can reach the target build.
  set(host_boost /usr/include/boost)
  if(NOT EXISTS ${host_boost}/version.hpp)
    message(FATAL_ERROR "Boost headers not found at ${host_boost} (Debian: libboost${VEXA_BOOST_VERSION}-dev)")
  endif()
  file(STRINGS ${host_boost}/version.hpp boost_line REGEX "^#define BOOST_VERSION [0-9]+")
  string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" boost_number "${boost_line}")
  math(EXPR boost_major "${boost_number} / 100000")
  math(EXPR boost_minor "${boost_number} / 100 % 1000")
  math(EXPR boost_patch "${boost_number} % 100")
  if(NOT "${boost_major}.${boost_minor}.${boost_patch}" VERSION_EQUAL VEXA_BOOST_VERSION)
    message(FATAL_ERROR "Boost headers at ${host_boost} are ${boost_major}.${boost_minor}.${boost_patch}, "
                        "the build needs ${VEXA_BOOST_VERSION}")
  endif()
  set(boost_root ${CMAKE_BINARY_DIR}/boost-headers)
  file(MAKE_DIRECTORY ${boost_root})
  file(CREATE_LINK ${host_boost} ${boost_root}/boost SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${boost_root})
else()
  find_package(Boost ${VEXA_BOOST_VERSION} EXACT REQUIRED CONFIG COMPONENTS url)
endif()
find_package(Threads REQUIRED)

add_library(vexa_asio STATIC ${PROJECT_SOURCE_DIR}/src/asio/asio_impl.cpp ${PROJECT_SOURCE_DIR}/src/asio/block_cache.cpp)
add_library(vexa::asio ALIAS vexa_asio)
target_compile_definitions(vexa_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(vexa_asio PUBLIC Boost::headers Threads::Threads)
target_include_directories(vexa_asio PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_precompile_headers(vexa_asio PRIVATE ${PROJECT_SOURCE_DIR}/src/asio/pch.hpp)
# Every unit that may include Asio sees block_cache.hpp before Asio's headers:
# through the precompiled header, which begins with it, or else as a forced
# include (one ahead of the precompiled header would keep g++ from using it).
# Pure libraries (VEXA_PURE) cannot include Asio at all.
set(vexa_no_pch "$<NOT:$<BOOL:$<TARGET_PROPERTY:PRECOMPILE_HEADERS_REUSE_FROM>>>")
set(vexa_not_pure "$<NOT:$<BOOL:$<TARGET_PROPERTY:VEXA_PURE>>>")
target_compile_options(vexa_asio INTERFACE
  "$<$<AND:${vexa_no_pch},${vexa_not_pure}>:SHELL:-include ${PROJECT_SOURCE_DIR}/src/asio/block_cache.hpp>")
