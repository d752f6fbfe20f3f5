// Whole-message reads and writes over a stream, shared by the SOCKS and
// HTTP speakers. A read that ends the stream early is Eof (an in-memory
// stream reports that end as a read of 0 bytes, a kernel one as Eof).
#pragma once

#include <cstdint>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"

namespace vexa::stream {

using base::BaseError;
using base::Bytes;
using base::ConstByteSpan;
using base::Result;

// Fills all of `out`; bytes already read stay consumed on failure.
io::Task<Result<>> read_full(io::StreamRead& in, base::ByteSpan out);
// Writes all of `in` through repeated writes; a write of 0 bytes is Closed.
io::Task<Result<>> write_all(io::StreamWrite& out, ConstByteSpan in);

namespace socks5 {

// One address (ATYP, address, port) read into `scratch` and returned as a
// copy of exactly its bytes; nothing past it is read. `scratch` must hold
// kMaxAddrLen bytes. An unknown ATYP is socks_error(8).
io::Task<Result<Bytes>> read_addr(io::StreamRead& in, base::ByteSpan scratch);

}  // namespace socks5
}  // namespace vexa::stream
