// Planted in a pure library: must not compile.
#include <boost/asio/ip/tcp.hpp>
