#pragma once
// The route that reads a Claude Code chat's messages for the phone.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/async.hpp"
#include "http/api.hpp"
#include "history/deps.hpp"

namespace orvel {

// A count as the history routes read it: decimal, at most 64 bits, an
// optional leading "+"; anything else is 0.
std::uint64_t history_count(std::string_view text);

// GET /v1/orvel/cli/history?id=&after=
Task<http::Reply> get_cli_history(HistoryDeps deps, http::Request request);

}  // namespace orvel
