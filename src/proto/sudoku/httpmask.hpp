// The HTTP tunnel of Sudoku entries: the Host its requests name and the
// key its requests are authenticated with, from the entry's texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::proto::sudoku {

// The host the tunnel's requests name, from the server's "host:port" and the
// mask host as written (either part of which may be left out).
std::string tunnel_host(std::string_view endpoint, std::string_view mask_host);

// The host part of such a Host: without its port and brackets.
std::string_view tunnel_host_name(std::string_view host);

// SHA-256 of "sudoku-httpmask-auth-v1:" and the trimmed key.
std::array<std::uint8_t, 32> httpmask_auth_key(std::string_view key);

}  // namespace vexa::proto::sudoku
