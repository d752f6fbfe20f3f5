# Fails when the daemon carries a symbol of OpenSSL's TLS library: the
# daemon speaks TLS through its own engine and takes only libcrypto's
# primitives. Run as `cmake -DNM=<nm> -DBINARY=<daemon> -P <this file>`.
#
# The static symbol table must exist (a stripped binary would pass
# vacuously); the dynamic one is read too, so a dynamic build's undefined
# references to a shared libssl count as well.
execute_process(COMMAND ${NM} ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT symbols MATCHES "\n[0-9a-f]* *T main\n")
  message(FATAL_ERROR "no symbol table in ${BINARY} (${NM}: ${err})")
endif()
execute_process(COMMAND ${NM} -D ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE dynamic_status ERROR_QUIET)
if(dynamic_status EQUAL 0)
  string(APPEND symbols "\n${dynamic}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z][ \t]SSL_[A-Za-z0-9_]+" found "${symbols}")
if(found)
  list(REMOVE_DUPLICATES found)
  list(LENGTH found count)
  list(SUBLIST found 0 5 some)
  string(REPLACE ";" "," some "${some}")
  message(FATAL_ERROR "${BINARY} carries ${count} libssl symbols, among them:${some}")
endif()
message(STATUS "${BINARY}: no libssl symbol")
