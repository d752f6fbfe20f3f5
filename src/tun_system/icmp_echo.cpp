#include "tun_system/icmp_echo.hpp"

namespace vexa::tun_system {}  // namespace vexa::tun_system
