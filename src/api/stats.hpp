#pragma once
// How loaded this PC is: memory and graphics-card memory, for the phone.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel {

struct GpuMemory {
    double used_mib = 0;
    double total_mib = 0;
};

// Sums the "used, total" lines that nvidia-smi prints in CSV without units;
// none when no line could be read.
std::optional<GpuMemory> parse_gpu_memory(std::string_view output);

// {"ram_used", "ram_total", "vram_used", "vram_total"} in GiB, null where a
// figure is unknown. Blocks while nvidia-smi runs.
nlohmann::json stats_snapshot();

// GET /v1/orvel/stats.
Task<http::Reply> get_stats(http::Request request);

}  // namespace orvel
