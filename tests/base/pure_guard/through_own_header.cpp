// Planted in a pure library: one of our headers that brings Asio along must
// not compile either.
#include "io/conn.hpp"
