// The parameters written after '#' in a nameserver entry, by name.
#pragma once

#include <map>
#include <string>

namespace vexa::dns {

using NameserverParams = std::map<std::string, std::string, std::less<>>;

}  // namespace vexa::dns
