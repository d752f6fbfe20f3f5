// The file-descriptor gate every outbound socket passes before it is
// connected or bound. It can refuse new sockets when the process runs short
// of descriptors and hands each new socket to an installed callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// How many descriptors the process may hold: the gate's limit plus one
// while a probe is set, else the soft RLIMIT_NOFILE; none when neither
// tells (no probe, and the limit unknown or unlimited). Budgets that others
// derive from it (how many UDP sessions may live at once) keep the gate
// from being reached by one kind of traffic alone.
std::optional<std::int64_t> descriptor_budget();

using Hook = std::function<void(int)>;
void set_hook(std::shared_ptr<const Hook> hook);

}  // namespace vexa::base::socket_hook
