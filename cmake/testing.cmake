find_package(GTest QUIET)
if(NOT GTest_FOUND)
  # Cross builds compile GoogleTest from Debian's source package.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)

# Test sources compile in batches (see vexa_unity_batches): most of a test
# file's compile time is the headers it shares with its neighbours, so a
# batch of eight costs little more than a few files alone. 1 compiles every
# file alone, 0 puts all of a binary's files in one batch (a check that they
# can share one, whatever the batches of the day).
set(VEXA_TEST_BATCH 8 CACHE STRING "test sources compiled together in one unit (1: each alone, 0: all)")

# vexa_test(<name> SOURCES ... DEPS ...): one test binary, registered with CTest
# test by test. VEXA_TEST_LAUNCHER runs it under an emulator in cross builds.
function(vexa_test name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vexa_unity_batches(${name} ${VEXA_TEST_BATCH} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  # The header-only helpers of tests/support serve pure tests too.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_ASIO)
    target_link_libraries(${name} PRIVATE vexa::asio)
    target_precompile_headers(${name} REUSE_FROM vexa_asio)
  endif()
  # Groups without a `url:` probe the built-in test URL, a public host: the
  # tests point it at a closed loopback port (a daemon they start inherits it).
  set(test_properties ENVIRONMENT "VEXA_DEFAULT_TEST_URL=http://127.0.0.1:9/generate_204")
  if(ARG_LABELS)
    list(APPEND test_properties LABELS "${ARG_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 PROPERTIES ${test_properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${test_properties})
  endif()
endfunction()

# vexa_glob_test(<name> [ASIO] DEPS ...): every *_test.cpp in the current dir.
function(vexa_glob_test name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  vexa_test(${name} SOURCES ${sources} ${ARGN})
endfunction()
