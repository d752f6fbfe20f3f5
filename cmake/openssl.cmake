# OpenSSL 3 as the imported targets vexa::crypto and vexa::ssl (which brings
# vexa::crypto along). Found through the find root, so cross builds pick the
# target's copy; the one place that names the libraries.
if(NOT TARGET vexa::crypto)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  add_library(vexa::crypto INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::crypto PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR})
  # What the archive needs beyond itself; the shared library has it anyway.
  vexa_link_by_name(vexa::crypto ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
  # libcrypto named again after libssl: a static link takes an archive's
  # members only for what the items before it left unresolved.
  add_library(vexa::ssl INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::ssl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR})
  vexa_link_by_name(vexa::ssl ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
endif()
