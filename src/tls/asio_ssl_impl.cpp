// Asio's TLS layer is compiled once, here, like the rest of Asio in
// vexa_asio: only the libraries that speak TLS pull OpenSSL in.
#include <boost/asio/ssl/impl/src.hpp>
