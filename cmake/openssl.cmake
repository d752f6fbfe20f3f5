# OpenSSL 3 as the imported targets vexa::libcrypto and vexa::libssl (which
# brings vexa::libcrypto along). Found through the find root, so cross builds
# pick the target's copy; the one place that names the libraries.
if(NOT TARGET vexa::libcrypto)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  add_library(vexa::libcrypto INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::libcrypto PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR})
  # What the archive needs beyond itself; the shared library has it anyway.
  vexa_link_by_name(vexa::libcrypto ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
  # libcrypto named again after libssl: a static link takes an archive's
  # members only for what the items before it left unresolved.
  add_library(vexa::libssl INTERFACE IMPORTED GLOBAL)
  set_target_properties(vexa::libssl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR})
  vexa_link_by_name(vexa::libssl ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
endif()
