/*
 * Measures main and graphics memory afresh for each stats request. The two readings are
 * independent: a failed one leaves its own two figures null and the other's intact. The nvidia-smi
 * lines are summed over the cards, and both readings are scaled to GiB.
 */
#include "api/stats.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "api/guard.hpp"
#include "core/text.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"

namespace orvel {
namespace {

constexpr double k_gib = 1024.0 * 1024.0 * 1024.0;

// The whole field must be a number: "12 MiB" and an empty field give none. Spaces aren't skipped,
// so callers trim first.
std::optional<double> decimal(const std::string& field) {
    // from_chars reads "." whatever the locale the window's toolkit set.
    double v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
}

// from_chars also accepts "inf" and "nan", which JSON has no number for, so they become null too.
nlohmann::json figure(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

std::optional<GpuMemory> query_gpu_memory() {
    platform::ProcessRequest req;
    req.argv = {"nvidia-smi", "--query-gpu=memory.used,memory.total", "--format=csv,noheader,nounits"};
    auto out = platform::run_process(req);
    if (!out || out->exit_code != 0) return std::nullopt;
    return parse_gpu_memory(decode_lossy(out->out));
}

}  // namespace

// The lines "1024, 8192" and "512, 4096" sum to 1536 used of 12288. A final newline leaves one
// empty line, skipped for want of a comma.
std::optional<GpuMemory> parse_gpu_memory(std::string_view output) {
    GpuMemory sum;
    bool read_any = false;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line = output.substr(start, end == std::string_view::npos ? output.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto comma = line.find(',');
        if (comma != std::string_view::npos && line.find(',', comma + 1) == std::string_view::npos) {
            auto used = decimal(trim(line.substr(0, comma)));
            auto total = decimal(trim(line.substr(comma + 1)));
            // A line counts with both figures or not at all, so the two sums cover the same cards.
            if (used && total) {
                sum.used_mib += *used;
                sum.total_mib += *total;
                read_any = true;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!read_any) return std::nullopt;
    return sum;
}

nlohmann::json stats_snapshot() {
    std::optional<double> ram_used, ram_total, vram_used, vram_total;
    if (auto mem = platform::memory_status()) {
        ram_total = static_cast<double>(mem->total_bytes) / k_gib;
        // The min keeps the subtraction from passing below zero should available exceed total.
        ram_used = static_cast<double>(mem->total_bytes - std::min(mem->available_bytes, mem->total_bytes)) / k_gib;
    }
    if (auto gpu = query_gpu_memory()) {
        vram_used = gpu->used_mib / 1024.0;
        vram_total = gpu->total_mib / 1024.0;
    }
    return nlohmann::json{{"ram_used", figure(ram_used)},
                          {"ram_total", figure(ram_total)},
                          {"vram_used", figure(vram_used)},
                          {"vram_total", figure(vram_total)}};
}

Task<http::Reply> get_stats(http::Request) {
    auto take_snapshot = [] { return stats_snapshot(); };
    // The snapshot waits for a child process, so it goes through run_blocking instead of being
    // called directly in the coroutine.
    auto snapshot = co_await run_blocking(take_snapshot);
    co_return http::json_response(200, snapshot);
}

}  // namespace orvel
