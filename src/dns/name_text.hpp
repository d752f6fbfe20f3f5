// Names inside record data, for the readers that turn rdata into text.
// Defined with the codec (message.cpp), which owns the name reader.
#pragma once

#include <string>

#include "dns/message.hpp"

namespace vexa::dns {

// The presentation text of the name at `at` in `wire` (rdata as a record
// holds it) into `text`; the offset just past the name.
CodecResult<std::size_t> read_name_text(ConstBytes wire, std::size_t at, std::string& text);

}  // namespace vexa::dns
