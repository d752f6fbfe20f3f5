// Precompiled for every target that links vexa::asio.
#pragma once
// First: Asio's block allocation is replaced before any header uses it.
#include "asio/block_cache.hpp"
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
