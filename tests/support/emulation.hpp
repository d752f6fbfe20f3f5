// Limits of the process the tests run in, found by trying the operation.
//
// Cross builds run the suite under a user-mode emulator, which translates
// system calls between the target's and the host's conventions; a few it
// does not translate. A test that depends on one of them skips with the
// reason where the probe finds the limit, and runs everywhere else: the
// probes look at what this process can do, not at the architecture.
#pragma once

#include <optional>
#include <string>

namespace vexa::testing {

// Each returns the reason to skip, or none when the operation works here.
// Results are computed once per process.

// setsockopt(SO_MARK) is refused as an unknown option (a permission refusal
// is not a limit of this kind: callers check privileges themselves).
std::optional<std::string> so_mark_unsupported();
// getsockopt(SO_BINDTODEVICE) does not give back the device just bound.
std::optional<std::string> bound_device_unreadable();
// getsockopt(SO_ERROR) after a refused connect does not read ECONNREFUSED
// as this program's C library numbers it.
std::optional<std::string> so_error_untranslated();
// A UDP socket cannot take SO_REUSEPORT or a steering program for its
// SO_REUSEPORT group (ENOPROTOOPT): such ports get one plain socket.
std::optional<std::string> reuseport_steering_unsupported();
// This process cannot start a copy of its own executable (an emulated
// program's exec of a target binary needs the kernel to know the emulator).
std::optional<std::string> self_exec_unavailable();
// An RTM_NEWRULE request is refused as not supported (EOPNOTSUPP), tried in
// a network namespace of a child process's own: the emulator translates
// route requests but not rule requests. None when this process cannot make
// a namespace (callers check privileges themselves).
std::optional<std::string> rule_requests_unsupported();
// The kernel runs another architecture than this process is told it runs
// on (uname against /proc/sys/kernel/arch; by speed where the kernel does
// not say): a user-mode emulator translates
// every instruction, so wall-clock comparisons with native programs (a
// browser beside the daemon) say nothing about the code, moving hundreds
// of MiB takes minutes, and the resident size read from /proc counts the
// translator's own memory beside the program's.
std::optional<std::string> cpu_emulated();

}  // namespace vexa::testing
