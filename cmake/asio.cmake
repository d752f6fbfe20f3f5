# Boost 1.81 from Debian (libboost1.81-dev). Asio is compiled once, in
# vexa_asio, instead of in every translation unit that includes it; its
# precompiled header is reused by every target that passes ASIO to
# vexa_library / vexa_test.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(Threads REQUIRED)

add_library(vexa_asio STATIC ${PROJECT_SOURCE_DIR}/src/asio/asio_impl.cpp)
add_library(vexa::asio ALIAS vexa_asio)
target_compile_definitions(vexa_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(vexa_asio PUBLIC Boost::headers Threads::Threads)
target_include_directories(vexa_asio PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_precompile_headers(vexa_asio PRIVATE ${PROJECT_SOURCE_DIR}/src/asio/pch.hpp)
