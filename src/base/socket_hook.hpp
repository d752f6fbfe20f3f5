// The file-descriptor gate every outbound socket passes before it is
// connected or bound. It can refuse new sockets when the process runs short
// of descriptors and hands each new socket to an installed callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::base::socket_hook {

// True when the new socket must be refused.
bool check_new_socket(int fd);

// The refusal text callers report, with their own context.
std::string refusal_message(std::string_view context);

// Gate settings: a probe descriptor (-1 = no probe) and the highest
// descriptor number new sockets may reach.
void set_probe(int probe_fd, std::int64_t limit);
using Hook = std::function<void(int)>;
void set_hook(std::shared_ptr<const Hook> hook);

}  // namespace vexa::base::socket_hook
