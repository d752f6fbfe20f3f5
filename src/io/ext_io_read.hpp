// How much one read of an ExtendedConnIo asks of its connection: a caller
// whose read offers at least this much room leaves nothing held in the
// adapter, so it may go on reading the connection itself.
#pragma once

#include <cstddef>

namespace vexa::io {

inline constexpr std::size_t kConnIoReadChunk = 32768;

}  // namespace vexa::io
