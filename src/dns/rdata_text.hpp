// The presentation (zone-file) text of a record's data, as the controller
// shows answers: addresses, names with their final dot, quoted character
// strings, and RFC 3597's "\# length hex" for every type without a text
// form of its own here, or whose data does not hold its fields.
#pragma once

#include <string>

#include "dns/message.hpp"

namespace vexa::dns {

// "" for type 0; "UPDATE" for empty data (a dynamic-update record).
std::string rdata_text(const Record& record);

}  // namespace vexa::dns
