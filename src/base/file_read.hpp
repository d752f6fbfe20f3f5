// A whole file read into memory through plain descriptors: no stream
// library (whose locale machinery would add half a megabyte to the router
// binary), and sized up front so an unchanged file is not copied twice.
#pragma once

#include <expected>
#include <string>

#include "base/buffer.hpp"

namespace vexa::base {

// The file's bytes, or the errno that stopped the read.
std::expected<Bytes, int> read_file_bytes(const std::string& path);

}  // namespace vexa::base
