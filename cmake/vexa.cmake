# vexa_library(<area> SOURCES ... DEPS ...): one static library per src/<area>,
# target vexa_<area>, alias vexa::<area>; headers are included as "<area>/x.hpp".
function(vexa_library area)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vexa_${area} STATIC ${ARG_SOURCES})
  add_library(vexa::${area} ALIAS vexa_${area})
  target_include_directories(vexa_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vexa_${area} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ASIO)
    target_link_libraries(vexa_${area} PUBLIC vexa::asio)
    target_precompile_headers(vexa_${area} REUSE_FROM vexa_asio)
  endif()
endfunction()

# vexa_glob_library(<area> [ASIO] DEPS ...): every .cpp in src/<area>.
function(vexa_glob_library area)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${area}/*.cpp)
  vexa_library(${area} SOURCES ${sources} ${ARGN})
endfunction()

# 64-bit atomics on 32-bit targets such as MIPS32 are library calls into
# libatomic; link it everywhere when a plain program cannot do without.
function(vexa_link_atomic_if_needed)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([[
    #include <atomic>
    #include <cstdint>
    std::atomic<std::uint64_t> counter{0};
    int main() { return static_cast<int>(counter.fetch_add(1) + counter.load()); }
  ]] VEXA_ATOMIC_WITHOUT_LIBATOMIC)
  if(NOT VEXA_ATOMIC_WITHOUT_LIBATOMIC)
    link_libraries(atomic)
  endif()
endfunction()
